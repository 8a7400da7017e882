#!/bin/sh
# Regenerates the seed PKI of the chain_verify target with the openssl tool:
# an ECDSA root -> intermediate (name constraints, path length 0) -> leaf, the
# same intermediate key cross-signed by an RSA root, an RSA leaf directly
# under the RSA root, and an Ed25519 root -> intermediate -> leaf. Beside
# those chains, correctly signed ones that each fail one check, since a
# fuzzer cannot re-sign what it mutates: issuers with CA:FALSE and without
# any extension (version 1), a chain over the path length, excluded names,
# SHA-1, a client-only leaf and an expired leaf. All but the expired leaf (30 days) are valid for ten years from the
# day they are made; the target verifies at 2028-01-01, so the seeds must be
# made after 2018-01-01 and more than 30 days before 2028-01-01.
# The committed seeds were made once; run this only to change the PKI.
#
# Usage: fuzz/tools/make_chain_seeds.sh OUTDIR
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[inter]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
nameConstraints = critical, permitted;DNS:fuzz.test, permitted;IP:10.0.0.0/255.0.0.0, permitted;IP:::ffff:10.0.0.0/ffff:ffff:ffff:ffff:ffff:ffff:ff00:0, permitted;email:.fuzz.test, permitted;URI:.fuzz.test, excluded;DNS:evil.fuzz.test, excluded;IP:10.9.0.0/255.255.0.0
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:leaf.fuzz.test, DNS:*.fuzz.test, IP:10.0.0.1, IP:::ffff:10.0.0.2, email:ops@mail.fuzz.test, URI:https://www.fuzz.test/leaf
[notca]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyCertSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[sub]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[excluded]
basicConstraints = CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:leaf.fuzz.test, IP:10.0.0.1, DNS:evil.fuzz.test, IP:10.9.0.1, email:root@evil.fuzz.test
[clientonly]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:leaf.fuzz.test, IP:10.0.0.1
[under_v1]
basicConstraints = CA:FALSE
subjectAltName = DNS:leaf.fuzz.test, IP:10.0.0.1
[plain]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:leaf.fuzz.test, IP:10.0.0.1
CNF

key() { # name algorithm-options...
  n=$1; shift
  openssl genpkey -quiet "$@" -out "$n.key"
}
selfsigned() { # name subject
  openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -set_serial "0x$(openssl rand -hex 8)" \
    -config ext.cnf -extensions root -sha256 -out "$1.pem" 2>/dev/null
}
signed() { # key subject issuer extension-section|v1 output [days [digest]]
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  ext="-extfile ext.cnf -extensions $4"
  [ "$4" = v1 ] && ext=""  # no extensions: a version 1 certificate
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -days "${6:-3650}" -set_serial "0x$(openssl rand -hex 8)" \
    $ext "-${7:-sha256}" -out "$5.pem" 2>/dev/null
}

key ec_root -algorithm EC -pkeyopt ec_paramgen_curve:P-256
key ec_inter -algorithm EC -pkeyopt ec_paramgen_curve:P-256
key ec_leaf -algorithm EC -pkeyopt ec_paramgen_curve:P-256
key rsa_root -algorithm RSA -pkeyopt rsa_keygen_bits:2048
key rsa_leaf -algorithm RSA -pkeyopt rsa_keygen_bits:2048
key ed_root -algorithm ED25519
key ed_inter -algorithm ED25519
key ed_leaf -algorithm ED25519

selfsigned ec_root "/C=ZZ/O=Fuzz PKI/CN=Fuzz EC Root"
selfsigned rsa_root "/C=ZZ/O=Fuzz PKI/CN=Fuzz RSA Root"
selfsigned ed_root "/O=Fuzz PKI/CN=Fuzz Ed25519 Root"
signed ec_inter "/O=Fuzz PKI/OU=Issuing/CN=Fuzz EC Intermediate" ec_root inter ec_inter
signed ec_inter "/O=Fuzz PKI/OU=Issuing/CN=Fuzz EC Intermediate" rsa_root inter ec_inter_cross
signed ec_leaf "/CN=leaf.fuzz.test" ec_inter leaf ec_leaf
signed rsa_leaf "/O=Fuzz PKI/CN=leaf.fuzz.test" rsa_root plain rsa_leaf
signed ed_inter "/CN=Fuzz Ed25519 Intermediate" ed_root inter ed_inter
signed ed_leaf "/CN=leaf.fuzz.test" ed_inter leaf ed_leaf
key ec_sub -algorithm EC -pkeyopt ec_paramgen_curve:P-256
signed ec_sub "/O=Fuzz PKI/CN=Fuzz EC Sub-CA" ec_inter sub ec_sub
signed ec_leaf "/CN=leaf.fuzz.test" ec_sub leaf ec_leaf_under_sub
key ec_notca -algorithm EC -pkeyopt ec_paramgen_curve:P-256
signed ec_notca "/CN=Fuzz not a CA" ec_root notca ec_notca
signed ec_leaf "/CN=leaf.fuzz.test" ec_notca leaf ec_leaf_under_notca
key ec_v1 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
signed ec_v1 "/CN=Fuzz version 1" ec_root v1 ec_v1
signed ec_leaf "/CN=leaf.fuzz.test" ec_v1 under_v1 ec_leaf_under_v1
signed ec_leaf "/CN=leaf.fuzz.test" ec_inter excluded ec_leaf_excluded
signed ec_leaf "/CN=leaf.fuzz.test" ec_inter clientonly ec_leaf_client
signed ec_leaf "/CN=leaf.fuzz.test" ec_inter leaf ec_leaf_expired 30
signed rsa_leaf "/O=Fuzz PKI/CN=leaf.fuzz.test" rsa_root plain rsa_leaf_sha1 3650 sha1

for c in *.pem; do openssl x509 -in "$c" -outform DER -out "${c%.pem}.der"; done

# One entry: a tag octet, a 2-octet big-endian length, the DER. The first
# entry is the leaf; a later entry goes to the roots when its tag is odd,
# to the intermediates when even. The leaf's tag picks the name (0: the DNS
# name, 1: no name test, 2: an IPv4 address, 3: its IPv4-mapped form).
entry() { # tag file
  python3 -c 'import sys; d=open(sys.argv[2],"rb").read(); sys.stdout.buffer.write(bytes([int(sys.argv[1])])+len(d).to_bytes(2,"big")+d)' "$1" "$2"
}
seed() { # name (tag file)...
  name=$1; shift
  : > "$out/$name"
  while [ $# -gt 0 ]; do entry "$1" "$2" >> "$out/$name"; shift 2; done
}

seed ec_chain 0 ec_leaf.der 0 ec_inter.der 1 ec_root.der
seed ec_chain_by_ip 2 ec_leaf.der 0 ec_inter.der 1 ec_root.der
seed ec_chain_by_mapped_ip 3 ec_leaf.der 0 ec_inter.der 1 ec_root.der
seed cross_signed 0 ec_leaf.der 0 ec_inter_cross.der 0 ec_inter.der 1 rsa_root.der 1 ec_root.der
seed rsa_direct 0 rsa_leaf.der 0 ec_inter.der 1 ec_root.der 1 rsa_root.der
seed ed25519_chain 0 ed_leaf.der 0 ed_inter.der 1 ed_root.der
seed leaf_is_root 1 ec_root.der 1 ec_root.der
seed no_root 1 ec_leaf.der 0 ec_inter.der 0 ed_inter.der 1 ed_root.der
seed path_too_long 1 ec_leaf_under_sub.der 0 ec_sub.der 0 ec_inter.der 1 ec_root.der
seed issuer_not_ca 1 ec_leaf_under_notca.der 0 ec_notca.der 1 ec_root.der
seed issuer_version_1 1 ec_leaf_under_v1.der 0 ec_v1.der 1 ec_root.der
seed excluded_names 1 ec_leaf_excluded.der 0 ec_inter.der 1 ec_root.der
seed client_auth_only 0 ec_leaf_client.der 0 ec_inter.der 1 ec_root.der
seed expired_leaf 0 ec_leaf_expired.der 0 ec_inter.der 1 ec_root.der
seed sha1_signed 0 rsa_leaf_sha1.der 1 rsa_root.der
