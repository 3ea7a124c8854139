// The translation unit that compiles the test programs' shared precompiled header (the header
// list is in cmake/halvik.cmake); it adds no code of its own.
