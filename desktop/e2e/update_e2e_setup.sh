#!/usr/bin/env bash
# Build step of the update end-to-end test: the test's own minisign key, a test authority with a
# server certificate for localhost, and the compiled-in options of the two programs it builds:
#   update_e2e_setup.sh OUT PORT VERSION_A VERSION_B SOURCE_DIR
# writes OUT/key.pub, OUT/key.sec, OUT/ca.pem, OUT/server.pem, OUT/server-key.pem and, for a and b,
# OUT/<a|b>/desktop/build_version.hpp and OUT/<a|b>/desktop/update_options.hpp (the base
# https://localhost:PORT/updates, the key and the authority). Made once; kept while OUT exists.
set -euo pipefail
out=$1 port=$2 version_a=$3 version_b=$4 src=$5
mkdir -p "$out"
cd "$out"
if [[ ! -s key.pub || ! -s key.sec ]]; then
  rm -f key.pub key.sec
  minisign -G -W -p key.pub -s key.sec >/dev/null
fi
if [[ ! -s server.pem || ! -s ca.pem ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca-key.pem -out ca.pem \
    -days 3650 -subj /CN=zorvane-update-e2e-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server-key.pem -out server.csr \
    -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out server.pem -days 3650 \
    -extfile server.ext 2>/dev/null
fi
key=$(base64 -w0 key.pub)
for v in a b; do
  version=$version_a
  [[ $v == b ]] && version=$version_b
  mkdir -p "$v/desktop"
  /usr/bin/python3 - "$src" "$out/$v/desktop" "$version" "https://localhost:$port/updates" "$key" "$out/ca.pem" <<'PY'
import pathlib, sys
src, dest, version, base, key, ca = sys.argv[1:]
values = {"@ZORVANE_APP_VERSION@": version, "@ZORVANE_UPDATE_BASE@": base,
          "@ZORVANE_UPDATE_PUBLIC_KEY@": key, "@ZORVANE_UPDATE_TRUST_ANCHOR_PEM@": pathlib.Path(ca).read_text()}
for name in ("build_version.hpp", "update_options.hpp"):
    text = pathlib.Path(src, "desktop", name + ".in").read_text()
    for k, v in values.items():
        text = text.replace(k, v)
    out = pathlib.Path(dest, name)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)
PY
done
