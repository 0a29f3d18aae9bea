#!/usr/bin/env bash
# Remakes the binary seeds of the key-store and certificate targets with the
# openssl command line. The key stores are test files under the fixed test
# password the keystore target uses; their keys serve nothing else.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TC_FUZZ_SEED_PASS=fuzz-password

ks=corpus/keystore cert=corpus/certificate
mkdir -p "$ks" "$cert"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/merchant.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/merchant.key" -subj /CN=merchant -days 3650 -out "$tmp/merchant.crt"
store() {  # name, extra pkcs12 options...
  local name=$1; shift
  openssl pkcs12 -export -inkey "$tmp/merchant.key" -in "$tmp/merchant.crt" \
    -passout env:TC_FUZZ_SEED_PASS "$@" -out "$ks/$name.pfx"
}
store default                       # PBES2 (PBKDF2 HMAC-SHA-256, AES-256-CBC), HMAC-SHA-256 MAC, 2048 iterations
store legacy -legacy                # 3DES key bag, RC2-40 certificates, HMAC-SHA-1 MAC
store default-iter1 -iter 1         # the same shapes with one iteration: quick to try
store legacy-iter1 -legacy -iter 1
store certs-in-clear -certpbe NONE -iter 1  # certificate bags readable without decryption

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/gateway.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/gateway.key" -subj /CN=gateway -days 3650 -outform DER -out "$cert/gateway-rsa2048.cer"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/small.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/small.key" -subj /CN=small -days 3650 -outform DER -out "$cert/rsa1024.cer"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec.key" 2>/dev/null
openssl req -x509 -new -key "$tmp/ec.key" -subj /CN=ec -days 3650 -outform DER -out "$cert/ec-p256.cer"  # refused: not RSA
