# fetch_debian_source <source package> <destination folder>
# Unpacks Debian's source package (bookworm) into the destination, with Debian's patches applied
# when the mirror has them; a mirror that serves only the upstream tarball gives the upstream
# tree. The deb-src index goes to a folder of its own, so the machine's package lists are left
# as they are. Does nothing when the destination already holds a fetched tree (marked by
# .fetched, which names what was unpacked).
fetch_debian_source() {
  local pkg=$1 dest=$2
  [ -f "$dest/.fetched" ] && return 0
  local work rc=0 dsc orig
  work=$(mktemp -d)
  mkdir -p "$work/lists/partial" "$work/get"
  cat >"$work/src.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  local apt=(-o Dir::Etc::sourcelist="$work/src.sources" -o Dir::Etc::sourceparts=-
             -o Dir::State::Lists="$work/lists" -o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update -qq >/dev/null 2>&1 || rc=$?
  if ((rc == 0)); then
    (cd "$work/get" && apt-get "${apt[@]}" source -qq --download-only "$pkg" >/dev/null 2>&1) || true
    dsc=$(ls "$work"/get/*.dsc 2>/dev/null | head -n 1)
    orig=$(ls "$work"/get/*.orig.tar.* 2>/dev/null | head -n 1)
    if [ -n "$dsc" ] && (cd "$work" && dpkg-source -q -x "$dsc" tree >/dev/null 2>&1); then
      basename "$dsc" >"$work/tree/.fetched"
    elif [ -n "$orig" ] && rm -rf "$work/tree" && mkdir -p "$work/tree" &&
      tar -xf "$orig" -C "$work/tree" --strip-components=1; then
      basename "$orig" >"$work/tree/.fetched"
    else
      rc=1
    fi
  fi
  if ((rc == 0)); then
    rm -rf "$dest" && mkdir -p "$(dirname "$dest")" && mv "$work/tree" "$dest"
  else
    echo "fetching the source package $pkg failed" >&2
  fi
  rm -rf "$work"
  return $rc
}
