# Writes OUT, a C++ file defining halvik::split::iranText() with the bytes of IN.
file(READ ${IN} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${text}")
file(WRITE ${OUT} "#include \"split/iran_text.h\"\nnamespace halvik::split {\nnamespace { const char data[] = {${body}}; }\nstd::string_view iranText() { return std::string_view(data, sizeof data); }\n}\n")
