#!/usr/bin/env bash
# make-keys.sh DIR: the key material for running transfer-console against
# demo-gateway on this machine, made with the openssl command line.
#
#   DIR/client.pfx                  merchant key store (PKCS#12, OpenSSL 3 default PBES2/AES-256-CBC)
#   DIR/keystore-password           its password (mode 600)
#   DIR/merchant.cer                merchant certificate, DER (the gateway checks requests with it)
#   DIR/gateway.pfx                 gateway key store
#   DIR/gateway-keystore-password   its password (mode 600)
#   DIR/gateway.cer                 gateway certificate, DER
#   DIR/quorvel.cer                 the same certificate under the merchant side's name
#   DIR/ca.pem, DIR/ca.key          a local CA for the TLS certificate
#   DIR/tls.pem, DIR/tls.key        TLS certificate for 127.0.0.1, ::1 and localhost, signed by the CA
#
# Existing material is kept; only what is missing (or no longer fits what it
# depends on) is made. Passwords are never printed.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
DIR=$1
umask 077
mkdir -p "$DIR"
cd "$DIR"

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

note() { echo "make-keys: $*"; }

rsa_key() { # out
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# A password of 20 hex digits, written without a line end. printf is a shell
# builtin, so the value never shows on a command line.
ensure_password() { # file
    if [ ! -s "$1" ]; then
        local pw
        pw=$(openssl rand -hex 10)
        printf '%s' "$pw" >"$1"
        note "made $1"
    fi
    chmod 600 "$1"
}

# A key store holding a fresh RSA key and its self-signed certificate, with the
# certificate also written as DER. An existing store is kept; a missing DER
# certificate is then taken back out of it.
ensure_key_store() { # pfx password-file der-cert common-name [subject]
    local pfx=$1 pass=$2 der=$3 cn=$4 subject=${5:-/CN=$4}
    if [ -f "$pfx" ]; then
        if [ ! -s "$pass" ]; then
            echo "make-keys: $DIR/$pfx exists but $DIR/$pass is missing; remove $pfx to start afresh" >&2
            exit 1
        fi
        if [ ! -f "$der" ]; then
            openssl pkcs12 -in "$pfx" -passin "file:$pass" -nokeys -clcerts -out "$TMP/$cn.crt"
            openssl x509 -in "$TMP/$cn.crt" -outform DER -out "$der"
            chmod 644 "$der"
            note "took $der out of $pfx"
        fi
        return
    fi
    ensure_password "$pass"
    rsa_key "$TMP/$cn.key"
    openssl req -x509 -new -key "$TMP/$cn.key" -subj "$subject" -days 3650 -out "$TMP/$cn.crt"
    openssl pkcs12 -export -inkey "$TMP/$cn.key" -in "$TMP/$cn.crt" -name "$cn" \
        -passout "file:$pass" -out "$TMP/$cn.pfx"
    mv "$TMP/$cn.pfx" "$pfx"
    openssl x509 -in "$TMP/$cn.crt" -outform DER -out "$der"
    chmod 644 "$der"
    note "made $pfx and $der"
}

ensure_ca() {
    if [ -f ca.key ] && [ -f ca.pem ]; then return; fi
    rsa_key "$TMP/ca.key"
    openssl req -x509 -new -key "$TMP/ca.key" -subj "/CN=demo-gateway local CA" -days 3650 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$TMP/ca.pem"
    mv "$TMP/ca.key" ca.key
    mv "$TMP/ca.pem" ca.pem
    chmod 644 ca.pem
    rm -f tls.pem  # signed by a CA that is gone
    note "made ca.pem"
}

ensure_tls() {
    if [ -f tls.key ] && [ -f tls.pem ] && openssl verify -CAfile ca.pem tls.pem >/dev/null 2>&1 &&
        [ "$(openssl x509 -in tls.pem -noout -pubkey)" = "$(openssl pkey -in tls.key -pubout)" ]; then
        return
    fi
    [ -f tls.key ] || rsa_key tls.key
    cat >"$TMP/leaf.ext" <<'EOF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
EOF
    openssl req -new -key tls.key -subj "/CN=localhost" -out "$TMP/tls.csr"
    openssl x509 -req -in "$TMP/tls.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
        -days 825 -extfile "$TMP/leaf.ext" -out "$TMP/tls.pem" 2>/dev/null
    mv "$TMP/tls.pem" tls.pem
    chmod 644 tls.pem
    note "made tls.pem"
}

ensure_key_store client.pfx keystore-password merchant.cer merchant
# The console names the demo gateway as such by its certificate's organisation;
# a gateway store made before it carried one is made again.
DEMO_GATEWAY_SUBJECT="/O=transfer-console demo/CN=demo-gateway"
if [ -f gateway.cer ] && ! openssl x509 -inform DER -in gateway.cer -noout -subject 2>/dev/null |
    grep -q "O = transfer-console demo"; then
    rm -f gateway.pfx gateway.cer
fi
ensure_key_store gateway.pfx gateway-keystore-password gateway.cer gateway "$DEMO_GATEWAY_SUBJECT"
if ! cmp -s gateway.cer quorvel.cer; then
    cp gateway.cer quorvel.cer
    chmod 644 quorvel.cer
    note "copied gateway.cer to quorvel.cer"
fi
ensure_ca
ensure_tls
note "key material ready in $(pwd)"
