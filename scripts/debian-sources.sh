# Debian source packages without root and without touching /etc/apt, for the
# scripts that build libraries from them (build-windows-deps.sh,
# build-curl-lanes.sh). Sourced, not run.
#
# `apt-get source` needs deb-src entries. They come from a private apt state
# of our own: a folder with its own sources list (derived from the system's
# deb entries), package lists and cache, so nothing under /etc/apt or
# /var/lib/apt changes. One state reads one set of suites: the system's own,
# or one named suite (trixie, sid, ...) from the same mirrors.
#
# Run as root, apt downloads as its sandbox user _apt, which cannot write
# into a cache folder of root's: it would say so ("Download is performed
# unsandboxed as root") on every fetch. These calls download only into the
# cache, so they run as the user that owns it, without the sandbox.
#
# The caller defines log and fail (one message to standard error; fail also
# ends the script) and may set LISTS_MAX_AGE_MINUTES.
#
# Sources kept in a folder SRC:
#   SRC/<package>/<version>/          what apt downloaded (.dsc, tarballs)
#   SRC/<package>/<version>/tree/     unpacked with Debian's patches applied
#   SRC/<package>/<version>/orig/     the upstream tarball alone, unpacked
#                                     only when asked for
#   SRC/<package>/.unfetchable-<v>    version v is listed but the mirror
#                                     lacks its files

# The package lists are read again once they are this many minutes old.
: "${LISTS_MAX_AGE_MINUTES:=1440}"

# Runs apt-get or apt-cache ($2) with the private state in folder $1.
debian_apt() {
  local state=$1 tool=$2
  shift 2
  "$tool" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$state/etc" \
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" \
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" "$@"
}

# The system's codename (bookworm, trixie, ...): the suite names of its
# sources are made of it.
debian_codename() {
  (. /etc/os-release && echo "${VERSION_CODENAME:-}")
}

# Writes the deb-src entries of the private state in folder $1 from the
# system's deb entries. Without $2 they name the system's own suites. With a
# suite $2 they name that suite instead: the system's <codename> becomes $2,
# <codename>-updates and <codename>-security become $2-updates and
# $2-security (neither exists for sid, which is left without them), and other
# suites (backports) are left out.
debian_write_sources() {
  local etc=$1/etc suite=${2:-} codename from
  codename=$(debian_codename)
  [ -z "$suite" ] || [ -n "$codename" ] || fail "/etc/os-release names no VERSION_CODENAME"
  mkdir -p "$etc"
  rm -f "$etc"/*
  for from in /etc/apt/sources.list.d/*.sources; do
    [ -f "$from" ] || continue
    awk -v codename="$codename" -v suite="$suite" '
      function map(s) {
        if (suite == "") return s
        if (s == codename) return suite
        if (suite == "sid") return ""
        if (s == codename "-updates") return suite "-updates"
        if (s == codename "-security") return suite "-security"
        return ""
      }
      BEGIN { RS = ""; ORS = "\n\n" }
      {
        n = split($0, lines, "\n")
        out = ""; suites = ""; deb = 0
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line ~ /^Types:/) {
            deb = (" " substr(line, 7) " ") ~ /[ \t]deb[ \t]/
            line = "Types: deb-src"
          } else if (line ~ /^Suites:/) {
            k = split(substr(line, 8), words, /[ \t]+/)
            for (j = 1; j <= k; j++) {
              m = map(words[j])
              if (m != "") suites = suites " " m
            }
            line = "Suites:" suites
          }
          out = out line "\n"
        }
        if (deb && suites != "") printf "%s\n", out
      }' "$from" >"$etc/$(basename "$from")"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk -v codename="$codename" -v suite="$suite" '
      function map(s) {
        if (suite == "") return s
        if (s == codename) return suite
        if (suite == "sid") return ""
        if (s == codename "-updates") return suite "-updates"
        if (s == codename "-security") return suite "-security"
        return ""
      }
      $1 == "deb" {
        $1 = "deb-src"
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        $(i + 1) = map($(i + 1))
        if ($(i + 1) != "") print
      }' /etc/apt/sources.list >"$etc/system.list"
  fi
}

# Reads the source package lists of the private state in folder $1 (suite $2,
# or the system's suites when empty) when they are missing or old. Package $3
# must be listed afterwards. Without the network, the lists already there
# serve. Markers of unfetchable versions in the source folder $4 are dropped
# once the lists are new.
debian_refresh_lists() {
  local state=$1 suite=$2 probe=$3 src=$4 stamp=$1/lists/.updated
  if [ -f "$stamp" ] && [ -z "$(find "$stamp" -mmin +"$LISTS_MAX_AGE_MINUTES")" ]; then
    return
  fi
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
  debian_write_sources "$state" "$suite"
  log "reading the source package lists${suite:+ of $suite} (private apt state in $state)"
  if debian_apt "$state" apt-get update -qq --error-on=any >&2 &&
     [ -n "$(debian_source_versions "$state" "$probe")" ]; then
    touch "$stamp"
    [ ! -d "$src" ] || find "$src" -name '.unfetchable-*' -delete
  elif [ -f "$stamp" ]; then
    log "the source package lists${suite:+ of $suite} cannot be read again: using those of $(date -r "$stamp" '+%F %R')"
  else
    fail "the source package lists${suite:+ of $suite} cannot be read (no network?), and none are cached"
  fi
}

# The versions of source package $2 in the lists of state $1, newest first: a
# mirror may list a source whose files it lacks (the binary comes from
# elsewhere, or the index is newer than the pool).
debian_source_versions() {
  debian_apt "$1" apt-cache showsrc "$2" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -V -r -u
}

# Fetches source package $3 in version $4 into source folder $2 (state $1),
# unless it is there, and unpacks it with Debian's patches into tree/. Fails
# when it can be neither found nor fetched. A source whose patches do not
# apply is kept without tree/, with the reason in patches.log.
debian_fetch_source() {
  local state=$1 src=$2 package=$3 version=$4 dest=$2/$3/$4 tmp
  if [ ! -d "$dest" ]; then
    tmp=$src/$package/.fetch-$version-$$
    rm -rf "$tmp" && mkdir -p "$tmp"
    if ! (cd "$tmp" && debian_apt "$state" apt-get source --download-only -qq \
            "$package=$version" >"$tmp.log" 2>&1); then
      rm -rf "$tmp" "$tmp.log"
      return 1
    fi
    rm -f "$tmp.log"
    debian_unpack "$tmp"
    mv -T "$tmp" "$dest"
    # One version of each source is kept: the one just fetched.
    find "$src/$package" -mindepth 1 -maxdepth 1 ! -name "$version" ! -name '.unfetchable-*' \
      -exec rm -rf {} +
  elif [ ! -d "$dest/tree" ] && [ ! -f "$dest/patches.log" ]; then
    debian_unpack "$dest"  # kept by an earlier layout: unpacked anew
  fi
}

# Unpacks the .dsc in folder $1 into $1/tree, as `apt-get source` would
# (its checksums were checked by apt against the signed lists).
debian_unpack() {
  local dir=$1 dsc
  dsc=$(find "$dir" -maxdepth 1 -name '*.dsc' -print -quit)
  rm -rf "$dir/tree" "$dir/tree.tmp"
  if dpkg-source --no-check -x "$dsc" "$dir/tree.tmp" >"$dir/patches.log" 2>&1; then
    mv -T "$dir/tree.tmp" "$dir/tree"
    rm -f "$dir/patches.log"
  else
    rm -rf "$dir/tree.tmp"
  fi
}

# The folder of source package $2 version $3 in source folder $1 with
# Debian's patches applied. Fails (after saying why) when they do not apply.
debian_source_folder() {
  local dest=$1/$2/$3
  if [ -d "$dest/tree" ]; then
    echo "$dest/tree"
    return 0
  fi
  log "Debian's patches of $2 $3 do not apply:"
  tail -n 20 "$dest/patches.log" >&2 2>/dev/null
  return 1
}

# The folder of the upstream tarball of source package $2 version $3 in
# source folder $1, without Debian's patches; unpacked on first use.
debian_orig_folder() {
  local dest=$1/$2/$3 tarball
  if [ ! -d "$dest/orig" ]; then
    tarball=$(find "$dest" -maxdepth 1 -name '*.orig.tar.*' ! -name '*.asc' -print -quit)
    [ -n "$tarball" ] || fail "$dest holds no upstream tarball"
    rm -rf "$dest/orig.tmp" && mkdir -p "$dest/orig.tmp"
    tar -xf "$tarball" -C "$dest/orig.tmp" || fail "$tarball cannot be unpacked"
    mv -T "$dest/orig.tmp" "$dest/orig"
  fi
  find "$dest/orig" -mindepth 1 -maxdepth 1 -type d -print -quit
}

# The version of source package $3 to build from the lists of state $1 and
# source folder $2: the newest listed one whose source is there or can be
# fetched. Without `fetch` ($4), the newest listed one not known to be
# missing from the mirror, fetching nothing. A version that could not be
# fetched is tried again once the lists are new. Prints nothing when none
# serves.
debian_choose_version() {
  local state=$1 src=$2 package=$3 mode=${4:-} version
  for version in $(debian_source_versions "$state" "$package"); do
    if [ "$mode" != fetch ]; then
      [ -e "$src/$package/.unfetchable-$version" ] && continue
      echo "$version"
      return 0
    fi
    if debian_fetch_source "$state" "$src" "$package" "$version"; then
      echo "$version"
      return 0
    fi
    log "the source of $package $version cannot be fetched, trying an older one"
    mkdir -p "$src/$package" && touch "$src/$package/.unfetchable-$version"
  done
}
