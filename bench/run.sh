#!/usr/bin/env bash
# Runs the benchmarks of bench/README.md on loopback and prints their figures.
#   bench/run.sh [download|many|nginx|reuse|startup|links|config|oversized]...   (default: all)
# Needs root: the program reaches its fake search service only inside a
# private mount namespace that trusts a CA made here and maps
# www.googleapis.com to 127.0.0.1 (the hosts file of the namespace). Runs
# whose search service is not needed use a private network namespace too, so
# no packet can leave the machine.
#   BENCH_BIG_BYTES  size of the large image (default 1 GiB)
#   BENCH_RUNS       hyperfine runs per command (default 5)
#   BENCH_DIR        where the runs write (default /tmp)
#   BENCH_MANY, BENCH_MANY_BYTES, BENCH_MANY_RUNS   the small-images section
#                    (default 500 images of 20480 bytes, 5 rounds);
#                    BENCH_CALLGRIND=1 adds its instruction counts;
#                    BENCH_MANY_FAIL_EVERY (default 50): in the rounds with
#                    failures, every such link names a host that does not
#                    resolve (0: no such rounds)
#                    the nginx section takes the same three
#   BENCH_BEFORE     the nginx section: the build folder of another commit
#                    (Release, with its bench/download_bench), run beside
#                    this one's in every round
#   BENCH_BOMB_BYTES what the oversized result page decodes to (default 1 GiB)
#   BENCH_CURL_PREFIX  the prefix of a libcurl to build against instead of the
#                    system's (lib/libcurl.so and include/, as
#                    scripts/build-curl-lanes.sh prints it), given to CMake
#                    as IMGC_CURL_PREFIX; the programs load it through their
#                    RPATH. The run says which libcurl they load (ldd).
#   BENCH_BUILD      the build folder (default build-bench, or with
#                    BENCH_CURL_PREFIX build-bench-<its version>: one folder
#                    per libcurl, so that none is rebuilt for another)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
curl_prefix=${BENCH_CURL_PREFIX:+$(realpath "$BENCH_CURL_PREFIX")}
curl_version=
if [ -n "$curl_prefix" ]; then
  curl_version=$(sed -n 's/^#define LIBCURL_VERSION "\(.*\)"$/\1/p' "$curl_prefix/include/curl/curlver.h")
  [ -n "$curl_version" ] || { echo "$curl_prefix/include/curl/curlver.h names no libcurl version"; exit 1; }
fi
build=${BENCH_BUILD:-build-bench${curl_version:+-$curl_version}}
big=${BENCH_BIG_BYTES:-1073741824}
runs=${BENCH_RUNS:-5}
sections=("$@")
[ ${#sections[@]} -gt 0 ] || sections=(download many nginx reuse startup links config oversized)
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (private mount namespaces)"; exit 1; }

# (an empty IMGC_CURL_PREFIX turns a folder built for a lane back to the system's libcurl)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMGCOLLECT_TESTS=OFF \
  -DIMGCOLLECT_BENCH=ON -DIMGC_CURL_PREFIX="$curl_prefix" >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target imgcollect bench_server download_bench links_bench >/dev/null
tool=$repo/$build/imgcollect
server_bin=$repo/$build/bench/bench_server

# loaded_curl PROGRAM: the libcurl file it loads (ldd) and that library's version.
loaded_curl() {
  local lib
  lib=$(ldd "$1" | awk '$1 == "libcurl.so.4" { print $3 }')
  [ -n "$lib" ] || { echo "no libcurl"; return 0; }
  printf 'libcurl %s (%s)\n' \
    "$(grep -a -o -m 1 'libcurl/[0-9][0-9.]*' "$lib" | awk -F/ 'NR == 1 { print $2 }')" "$(realpath "$lib")"
}
echo "build $build: imgcollect loads $(loaded_curl "$tool"), download_bench $(loaded_curl "$repo/$build/bench/download_bench")"
echo "the curl command: $(curl --version | awk 'NR == 1 { print $1, $2 }'), with $(loaded_curl "$(command -v curl)")"
echo

# BENCH_DIR: where images and files are written (default /tmp; /dev/shm
# leaves the disk out of the download figures).
work=$(mktemp -d "${BENCH_DIR:-/tmp}/imgcollect-bench.XXXXXX")
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- A test CA, the service's certificate, and the namespace wrappers ---
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=imgcollect bench CA" -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=www.googleapis.com" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:www.googleapis.com\nextendedKeyUsage=serverAuth\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 1 -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null
printf '127.0.0.1 localhost www.googleapis.com\n' >"$work/hosts"

# in-ns PROGRAM...: runs it trusting the bench CA, with the bench hosts file.
cat >"$work/in-ns" <<SH
#!/bin/sh
exec unshare -m --propagation private sh -c 'mount --bind "$work/ca.pem" /etc/ssl/certs/ca-certificates.crt && mount --bind "$work/hosts" /etc/hosts && exec "\$@"' in-ns "\$@"
SH
# in-private-net PROGRAM...: the same, in a network of its own with nothing on it.
cat >"$work/in-private-net" <<SH
#!/bin/sh
exec unshare -m -n --propagation private sh -c 'mount --bind "$work/ca.pem" /etc/ssl/certs/ca-certificates.crt && mount --bind "$work/hosts" /etc/hosts && exec "\$@"' in-ns "\$@"
SH
chmod +x "$work/in-ns" "$work/in-private-net"

# start_server ARGS...: starts bench_server, sets server_pid and image_port.
start_server() {
  "$server_bin" --stats "$work/stats" "$@" >"$work/server.out" 2>&1 &
  server_pid=$!
  # (up to 60 s: the oversized page's gzip is made before the server is ready)
  for _ in $(seq 600); do grep -q '^ready' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ready' "$work/server.out" || { cat "$work/server.out"; exit 1; }
  image_port=$(sed -n 's/^image port //p' "$work/server.out")
}
stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

# config DIR PAGES PER_PAGE IMAGES: a typical config.yaml in a fresh folder.
config() {
  rm -rf "$1"
  mkdir -p "$1"
  cat >"$1/config.yaml" <<YAML
# Google Custom Search credentials
google_api_key: "AIzaSyBench-0123456789abcdefghijklmnop"
cx: "0123456789abcdef0:benchengine"
search_query: red cat
image_type: photo
safe_search: off
max_images: $4
results_per_page: $3
max_pages: $2
download_folder: images
image_size: medium
file_type: jpg
search_language: lang_en
search_region: us
google_domain: google.com
YAML
}

# ratio CSV A B: A's mean and median over B's, from a hyperfine CSV export.
ratio() {
  awk -F, -v a="$2" -v b="$3" '$1 == a { am = $2; ad = $4 } $1 == b { bm = $2; bd = $4 }
    END { printf "ratio %s / %s: mean %.3f, median %.3f\n", a, b, am / bm, ad / bd }' "$1"
}

# peak_rss_kib and elapsed of one /usr/bin/time -v report file
rss() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }
elapsed() { sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1"; }

section_download() {
  echo "== 1. A large image from a loopback HTTP server"
  start_server --cert "$work/server.pem" --key "$work/server.key" --links 1 --image-bytes "$big"
  local url="http://127.0.0.1:$image_port/img/$big/big.jpg"
  mkdir -p "$work/dl"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$work/download.csv" \
    -n "curl -s -o" "curl -s -o $work/dl/curl.jpg $url" \
    -n "download_bench (DownloadImage)" "$repo/$build/bench/download_bench $url $work/dl 600"
  ratio "$work/download.csv" "download_bench (DownloadImage)" "curl -s -o"
  cmp "$work/dl/curl.jpg" "$work/dl/0-big.jpg" && echo "same bytes as curl's copy"
  rm -f "$work/dl/"*.jpg

  # The whole program, search request over TLS included, for 1 MiB and the large size.
  for size in 1048576 "$big"; do
    stop_server
    start_server --cert "$work/server.pem" --key "$work/server.key" --links 1 --image-bytes "$size"
    config "$work/run-$size" 1 10 1
    (cd "$work/run-$size" && "$work/in-ns" /usr/bin/time -v "$tool" >"$work/run-$size.out" 2>"$work/run-$size.time")
    echo "imgcollect, one image of $size bytes: peak RSS $(rss "$work/run-$size.time") KiB, wall $(elapsed "$work/run-$size.time") (with the 1 s page pause)"
    grep -c '^✅ Downloaded' "$work/run-$size.out" | sed 's/^/  images stored: /'
    ls -l "$work/run-$size/images/red_cat" | tail -n +2 | sed 's/^/  /'
    rm -rf "$work/run-$size/images"
  done
  /usr/bin/time -v curl -s -o "$work/dl/curl.jpg" "http://127.0.0.1:$image_port/img/$big/big.jpg" 2>"$work/curl.time"
  echo "curl -s -o, $big bytes: peak RSS $(rss "$work/curl.time") KiB, wall $(elapsed "$work/curl.time")"
  rm -f "$work/dl/"*.jpg
  stop_server
}

# cpu_of FILE: user+sys seconds and wall seconds of one `perf stat -x,` report.
cpu_of() {
  awk -F, '$3 == "task-clock" { cpu = $1 / 1000 } END { printf "%.3f", cpu }' "$1"
}

section_many() {
  local count=${BENCH_MANY:-500} bytes=${BENCH_MANY_BYTES:-20480} rounds=${BENCH_MANY_RUNS:-5}
  echo "== 1b. $count images of $bytes bytes from one loopback host"
  start_server --cert "$work/server.pem" --key "$work/server.key" --links "$count" --image-bytes "$bytes"
  local dir="$work/many" i
  rm -rf "$dir"
  mkdir -p "$dir/curl" "$dir/bench"
  : >"$dir/curl.conf"
  : >"$dir/links"
  for i in $(seq 0 $((count - 1))); do
    printf 'url = "http://127.0.0.1:%s/img/%s/%s.jpg"\noutput = "%s/curl/%s.jpg"\n' \
      "$image_port" "$bytes" "$i" "$dir" "$i" >>"$dir/curl.conf"
    printf 'http://127.0.0.1:%s/img/%s/%s.jpg\n' "$image_port" "$bytes" "$i" >>"$dir/links"
  done
  # The whole tool: one result page of $count links (max_pages 1), the search
  # request over TLS, then the downloads, then the fixed 1 s pause (which
  # costs no CPU time).
  config "$dir/tool" 1 10 "$count"
  curl -s -K "$dir/curl.conf"  # warm-up: the server's first connection and pages
  echo "round  curl-K(cpu s, wall s)  download_bench(cpu s, wall s)  imgcollect(cpu s, wall s incl. 1 s pause)"
  for round in $(seq "$rounds"); do
    rm -rf "$dir/curl/"* "$dir/bench/"* "$dir/tool/images"
    local t0 t1 t2 t3
    t0=$(date +%s.%N)
    perf stat -x, -e task-clock -o "$dir/curl.perf" curl -s -K "$dir/curl.conf"
    t1=$(date +%s.%N)
    perf stat -x, -e task-clock -o "$dir/bench.perf" "$repo/$build/bench/download_bench" "@$dir/links" "$dir/bench" 60 >"$dir/bench.out"
    t2=$(date +%s.%N)
    (cd "$dir/tool" && "$work/in-ns" perf stat -x, -e task-clock -o "$dir/tool.perf" "$tool" >"$dir/tool.out")
    t3=$(date +%s.%N)
    printf '%5s  %8s %8.3f  %8s %8.3f  %8s %8.3f\n' "$round" \
      "$(cpu_of "$dir/curl.perf")" "$(echo "$t1 - $t0" | bc)" \
      "$(cpu_of "$dir/bench.perf")" "$(echo "$t2 - $t1" | bc)" \
      "$(cpu_of "$dir/tool.perf")" "$(echo "$t3 - $t2" | bc)"
  done
  echo "stored: curl $(ls "$dir/curl" | wc -l), download_bench $(grep -c '^✅' "$dir/bench.out"), imgcollect $(grep -c '^✅' "$dir/tool.out")"
  if [ -n "${BENCH_CALLGRIND:-}" ]; then  # user-space instructions, one run each
    rm -rf "$dir/curl/"* "$dir/bench/"*
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.curl" curl -s -K "$dir/curl.conf" 2>"$dir/vg.curl"
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.bench" \
      "$repo/$build/bench/download_bench" "@$dir/links" "$dir/bench" 600 >/dev/null 2>"$dir/vg.bench"
    echo "instructions: curl -K $(grep -o 'Collected : [0-9]*' "$dir/vg.curl"), download_bench $(grep -o 'Collected : [0-9]*' "$dir/vg.bench")"
  fi
  stop_server
  cat "$work/stats"

  # The same rounds with failures: every $fail_every-th link names a host that
  # does not resolve (a name under .invalid). curl tries each link once;
  # download_bench makes the tool's three attempts, here without the pause
  # between them, so that the figures are the failures' own cost; every link
  # after a failure must still be stored, over the same connection.
  local fail_every=${BENCH_MANY_FAIL_EVERY:-50}
  [ "$fail_every" -gt 0 ] || return 0
  echo "-- the same $count links, every ${fail_every}th naming a host that does not resolve (download_bench: no pause between attempts)"
  start_server --cert "$work/server.pem" --key "$work/server.key" --links "$count" --image-bytes "$bytes"
  : >"$dir/curl-fail.conf"
  : >"$dir/links-fail"
  local host
  for i in $(seq 0 $((count - 1))); do
    host=127.0.0.1:$image_port
    [ $((i % fail_every)) -eq $((fail_every - 1)) ] && host=img-$i.invalid
    printf 'url = "http://%s/img/%s/%s.jpg"\noutput = "%s/curl/%s.jpg"\n' \
      "$host" "$bytes" "$i" "$dir" "$i" >>"$dir/curl-fail.conf"
    printf 'http://%s/img/%s/%s.jpg\n' "$host" "$bytes" "$i" >>"$dir/links-fail"
  done
  echo "round  curl-K(cpu s, wall s)  download_bench(cpu s, wall s)"
  for round in $(seq "$rounds"); do
    rm -rf "$dir/curl/"* "$dir/bench/"*
    local t0 t1 t2
    t0=$(date +%s.%N)
    perf stat -x, -e task-clock -o "$dir/curl.perf" curl -s -K "$dir/curl-fail.conf" || true
    t1=$(date +%s.%N)
    perf stat -x, -e task-clock -o "$dir/bench.perf" "$repo/$build/bench/download_bench" "@$dir/links-fail" "$dir/bench" 60 0 >"$dir/bench.out" || true
    t2=$(date +%s.%N)
    printf '%5s  %8s %8.3f  %8s %8.3f\n' "$round" \
      "$(cpu_of "$dir/curl.perf")" "$(echo "$t1 - $t0" | bc)" \
      "$(cpu_of "$dir/bench.perf")" "$(echo "$t2 - $t1" | bc)"
  done
  echo "stored: curl $(ls "$dir/curl" | wc -l), download_bench $(grep -c '^✅' "$dir/bench.out");" \
    "download_bench's failed attempts $(grep -c '^⚠️ Attempt' "$dir/bench.out"), skipped $(grep -c '^❌' "$dir/bench.out")"
  grep -m 1 '^⚠️ Attempt' "$dir/bench.out" | sed 's/^/  /'
  if [ -n "${BENCH_CALLGRIND:-}" ]; then
    rm -rf "$dir/curl/"* "$dir/bench/"*
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.curl-fail" curl -s -K "$dir/curl-fail.conf" 2>"$dir/vg.curl" || true
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.bench-fail" \
      "$repo/$build/bench/download_bench" "@$dir/links-fail" "$dir/bench" 600 0 >/dev/null 2>"$dir/vg.bench" || true
    echo "instructions: curl -K $(grep -o 'Collected : [0-9]*' "$dir/vg.curl"), download_bench $(grep -o 'Collected : [0-9]*' "$dir/vg.bench")"
  fi
  stop_server
  cat "$work/stats"
}

# A fast C server: nginx (Debian's package), one worker, serving the same
# number of small files from disk over http, keep-alive, nothing logged.
section_nginx() {
  local count=${BENCH_MANY:-500} bytes=${BENCH_MANY_BYTES:-20480} rounds=${BENCH_MANY_RUNS:-5}
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx is missing: scripts/install-deps.sh bench"; return 1; }
  echo "== 1c. $count images of $bytes bytes from nginx on loopback (http, one keep-alive connection)"
  local dir="$work/nginx" i port=""
  rm -rf "$dir"
  mkdir -p "$dir/root/img/$bytes" "$dir/logs"
  head -c "$bytes" /dev/urandom >"$dir/image"
  for i in $(seq 1 "$count"); do cp "$dir/image" "$dir/root/img/$bytes/$i.jpg"; done
  for i in $(seq 18080 18180); do  # a free port
    (exec 3<>"/dev/tcp/127.0.0.1/$i") 2>/dev/null || { port=$i; break; }
  done
  [ -n "$port" ] || { echo "no free port for nginx"; return 1; }
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  types { image/jpeg jpg; }
  server { listen 127.0.0.1:$port; root $dir/root; }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!  # (cleanup stops it if the run ends early)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/img/$bytes/1.jpg" && break; sleep 0.1; done

  # The tool's search page lists the nginx links (bench_server --link-port).
  start_server --cert "$work/server.pem" --key "$work/server.key" --links "$count" --image-bytes "$bytes" \
    --link-port "$port"
  local builds=("$repo/$build") names=(this)
  if [ -n "${BENCH_BEFORE:-}" ]; then
    builds+=("$(realpath "$BENCH_BEFORE")")
    names+=(before)
    echo "before: $(realpath "$BENCH_BEFORE")/imgcollect loads $(loaded_curl "$BENCH_BEFORE/imgcollect")"
  fi
  : >"$dir/curl.conf"
  : >"$dir/links"
  mkdir -p "$dir/curl"
  for i in $(seq 1 "$count"); do
    printf 'url = "http://127.0.0.1:%s/img/%s/%s.jpg"\noutput = "%s/curl/%s.jpg"\n' "$port" "$bytes" "$i" "$dir" "$i" >>"$dir/curl.conf"
    printf 'http://127.0.0.1:%s/img/%s/%s.jpg\n' "$port" "$bytes" "$i" >>"$dir/links"
  done
  local n
  for n in "${!builds[@]}"; do config "$dir/tool-${names[$n]}" 1 10 "$count"; mkdir -p "$dir/bench-${names[$n]}"; done
  curl -s -K "$dir/curl.conf"  # warm-up
  # One line per round and program: CPU (perf task-clock: user + system of
  # every thread) and wall, in seconds; per image in ms.
  echo "round program                 cpu s   wall s  cpu/image ms  wall/image ms"
  local round t0 t1 cpu wall
  measure() {  # round, name, command...
    local name=$2
    shift 2
    t0=$(date +%s.%N)
    perf stat -x, -e task-clock -o "$dir/perf" "$@" >"$dir/out" || true
    t1=$(date +%s.%N)
    cpu=$(cpu_of "$dir/perf")
    wall=$(echo "$t1 - $t0" | bc)
    printf '%5s %-22s %7s %8.3f  %12.4f  %13.4f\n' "$round" "$name" "$cpu" "$wall" \
      "$(echo "$cpu * 1000 / $count" | bc -l)" "$(echo "$wall * 1000 / $count" | bc -l)"
  }
  for round in $(seq "$rounds"); do
    rm -rf "$dir/curl/"*
    measure "$round" "curl -K" curl -s -K "$dir/curl.conf"
    for n in "${!builds[@]}"; do
      rm -rf "$dir/bench-${names[$n]}/"* "$dir/tool-${names[$n]}/images"
      measure "$round" "download_bench ${names[$n]}" \
        "${builds[$n]}/bench/download_bench" "@$dir/links" "$dir/bench-${names[$n]}" 60
      grep -c '^✅' "$dir/out" >"$dir/stored-bench-${names[$n]}"
      (cd "$dir/tool-${names[$n]}" && measure "$round" "imgcollect ${names[$n]}" \
        "$work/in-ns" "${builds[$n]}/imgcollect")
      grep -c '^✅' "$dir/out" >"$dir/stored-tool-${names[$n]}"
    done
  done
  echo "stored in the last round: curl $(ls "$dir/curl" | wc -l)$(for n in "${!builds[@]}"; do
    printf ', download_bench %s %s, imgcollect %s %s' "${names[$n]}" "$(cat "$dir/stored-bench-${names[$n]}")" \
      "${names[$n]}" "$(cat "$dir/stored-tool-${names[$n]}")"; done)"
  echo "(imgcollect: start, the search request over TLS and the fixed 1 s pause after the page included)"
  cmp -s "$dir/image" "$dir/bench-this/499-$count.jpg" && echo "same bytes as served"
  stop_server
  kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}

section_reuse() {
  echo "== 2. Connections: 10 images from one host over 3 result pages"
  start_server --cert "$work/server.pem" --key "$work/server.key" --links 4 --image-bytes 20000
  config "$work/reuse" 3 4 10
  (cd "$work/reuse" && "$work/in-ns" "$tool" >"$work/reuse.out")
  stop_server
  echo "lines: $(grep -c '^Requesting' "$work/reuse.out") requests, $(grep -c '^✅' "$work/reuse.out") images stored"
  cat "$work/stats"
}

section_startup() {
  echo "== 3. Start-up: load a typical config.yaml and reach the first request"
  # In a network of its own nothing listens: the first request is refused at
  # once, and the run ends (a failed page takes no pause).
  config "$work/startup" 1 10 10
  (cd "$work/startup" && "$work/in-private-net" "$tool" | sed 's/^/  /')
  (cd "$work/startup" && hyperfine --style basic -N --warmup 5 --runs 200 --export-csv "$work/startup.csv" \
    -n "true" "true" \
    -n "namespace + true" "$work/in-private-net true" \
    -n "namespace + imgcollect" "$work/in-private-net $tool")
  awk -F, '$1 == "namespace + true" { floor = $2 } $1 == "namespace + imgcollect" { tool = $2 }
           $1 == "true" { bare = $2 }
           END { printf "imgcollect beyond the namespace floor: %.2f ms (mean); true alone: %.2f ms\n",
                        (tool - floor) * 1000, bare * 1000 }' "$work/startup.csv"
}

section_links() {
  echo "== 4. Link extraction on a 10 MB result page"
  "$repo/$build/bench/links_bench" 10 30
}

section_config() {
  echo "== 5. Hostile configuration files (a private network, nothing to reach)"
  local dir="$work/hostile"
  mkdir -p "$dir"
  set +o pipefail  # yes and seq end on SIGPIPE when head has enough
  hostile() {  # NAME, then the file's bytes on standard input
    mkdir -p "$dir/$1"
    cat >"$dir/$1/config.yaml"
  }
  repeat() { head -c "$2" /dev/zero | tr '\0' "$1"; }
  { printf 'x: '; repeat '[' 9999; repeat ']' 9999; printf '\n'; } | hostile nesting-9999-brackets
  { printf 'x: '; repeat '[' 1000000; printf '\n'; } | hostile nesting-1M-brackets
  { printf 'x:\n'; head -c 200000 /dev/zero | sed 's/\x0\x0/- /g' | tr '\0' ' '; printf 'x\n'; } | hostile nesting-100k-block
  { printf 'l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n'
    for i in $(seq 1 9); do printf 'l%d: &l%d [*l%d, *l%d, *l%d, *l%d, *l%d, *l%d, *l%d, *l%d, *l%d]\n' \
      "$i" "$i" $((i-1)) $((i-1)) $((i-1)) $((i-1)) $((i-1)) $((i-1)) $((i-1)) $((i-1)) $((i-1)); done
  } | hostile alias-bomb-9x9
  { printf 'a: &a {cx: x, max_pages: 1}\n'; p='*a'
    for i in $(seq 1 9); do printf 'm%d: &m%d {<<: [%s, %s, %s, %s, %s, %s, %s, %s, %s]}\n' "$i" "$i" "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p" "$p"; p="*m$i"; done
    printf '<<: %s\n' "$p"
  } | hostile alias-bomb-merged
  { printf 'max_pages: 0\ncx: '; repeat a 52428800; printf '\n'; } | hostile 50MB-one-value
  { printf 'max_pages: 0\n'; yes '# a comment line of forty bytes or so....' | head -c 52428800; } | hostile 50MB-comments
  { printf 'max_pages: 0\n'; seq 1 6000000 | sed 's/^/key/; s/$/: value/' | head -c 52428800 | sed '$d'; } | hostile 50MB-keys
  { printf 'max_pages: 0\nx: ['; yes '1,' | tr -d '\n' | head -c 52428800; printf '1]\n'; } | hostile 50MB-flow-sequence
  { printf 'max_pages: 0\nmax_images: ['; yes '1,' | tr -d '\n' | head -c 52428800; printf '1]\n'; } | hostile 50MB-flow-sequence-in-field
  { printf 'max_pages: 0\n'; yes 'cx: value' | head -c 52428800 | sed '$d'; } | hostile 50MB-repeated-field
  printf '%-28s %10s %12s %14s  %s\n' case bytes wall peak-RSS-KiB "first line"
  for case_dir in "$dir"/*/; do
    local name
    name=$(basename "$case_dir")
    (cd "$case_dir" && unshare -n /usr/bin/time -v "$tool" >out 2>time) || true
    printf '%-28s %10s %12s %14s  %s\n' "$name" "$(stat -c %s "$case_dir/config.yaml")" \
      "$(elapsed "$case_dir/time")" "$(rss "$case_dir/time")" "$(head -c 70 "$case_dir/out" | head -n 1)"
  done
  # The floor: libyaml alone parsing each file to its end (or its first
  # problem, or beyond the depth the loader reads), nothing kept.
  cat >"$work/yaml_walk.c" <<'C'
#include <stdio.h>
#include <yaml.h>
int main(int argc, char **argv) {
  FILE *f = argc > 1 ? fopen(argv[1], "rb") : NULL;
  yaml_parser_t parser;
  yaml_event_t event;
  if (f == NULL || !yaml_parser_initialize(&parser)) return 2;
  yaml_parser_set_input_file(&parser, f);
  for (long depth = 0;;) {  /* stops at the loader's depth bound, as the loader does */
    if (!yaml_parser_parse(&parser, &event)) return 1;
    int end = event.type == YAML_STREAM_END_EVENT;
    if (event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT) ++depth;
    if (event.type == YAML_SEQUENCE_END_EVENT || event.type == YAML_MAPPING_END_EVENT) --depth;
    yaml_event_delete(&event);
    if (end) return 0;
    if (depth > 10000) return 1;
  }
}
C
  cc -O2 -o "$work/yaml_walk" "$work/yaml_walk.c" -lyaml
  echo "-- libyaml alone (events only, to the end of the file, its first problem or a depth of 10000)"
  for case_dir in "$dir"/*/; do
    /usr/bin/time -v "$work/yaml_walk" "$case_dir/config.yaml" 2>"$case_dir/walk-time" || true
    printf '%-28s %10s %12s %14s\n' "$(basename "$case_dir")" "" "$(elapsed "$case_dir/walk-time")" \
      "$(rss "$case_dir/walk-time")"
  done
}

section_oversized() {
  local bomb=${BENCH_BOMB_BYTES:-1073741824} status
  echo "== 6. An oversized result page: gzip that decodes to $bomb bytes"
  for status in 200 403; do
    start_server --cert "$work/server.pem" --key "$work/server.key" \
      --page-gzip-bomb "$status" --page-gzip-bomb-bytes "$bomb"
    sed -n 's/^page gzip bomb: /  served: /p' "$work/server.out"
    config "$work/page-$status" 1 10 10
    local code=0
    (cd "$work/page-$status" && "$work/in-ns" /usr/bin/time -v "$tool" >"$work/page-$status.out" \
      2>"$work/page-$status.time") || code=$?
    stop_server
    echo "status $status: peak RSS $(rss "$work/page-$status.time") KiB," \
      "wall $(elapsed "$work/page-$status.time"), exit status $code," \
      "$(stat -c %s "$work/page-$status.out") bytes on standard output in $(wc -l <"$work/page-$status.out") lines"
    cut -c -110 "$work/page-$status.out" | sed 's/^/  | /'
    LC_ALL=C awk '{ printf "  line %d: %d bytes\n", NR, length($0) + 1 }' "$work/page-$status.out"
    sed 's/^/  /' "$work/stats"
  done
}

for section in "${sections[@]}"; do
  "section_$section"
  echo
done
