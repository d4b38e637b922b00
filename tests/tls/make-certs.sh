#!/bin/sh
# Makes the TLS test certificates in this directory (committed; valid for a
# century, so they need remaking only when their content should change).
#   ca.pem                 the CA the client trusts
#   server.pem/.key        the server, signed by ca.pem; named for another host
#   other-ca.pem           a CA the client does not trust
#   other-server.pem/.key  a server signed by other-ca.pem
#   client.pem             client certificate and plain key, signed by ca.pem
#   client-encrypted.pem   client certificate and key encrypted with "s3cret"
set -eu
cd "$(dirname "$0")"
days=36500
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ca() { # name subject
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$1.pem" \
        -days $days -subj "$2" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() { # name subject ca extension-line
    openssl req -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "$2" 2>/dev/null
    printf '%s\n' "$4" > "$work/$1.ext"
    openssl x509 -req -in "$work/$1.csr" -CA "$3.pem" -CAkey "$work/$3.key" -CAcreateserial \
        -out "$work/$1.crt" -days $days -extfile "$work/$1.ext" 2>/dev/null
}

ca ca "/CN=qzcl test CA"
ca other-ca "/CN=qzcl other CA"
leaf server "/CN=tls-server.invalid" ca "subjectAltName=DNS:tls-server.invalid"
leaf other-server "/CN=other-server.invalid" other-ca "subjectAltName=DNS:other-server.invalid"
leaf client "/CN=qzcl test client" ca "extendedKeyUsage=clientAuth"
leaf client-enc "/CN=qzcl encrypted client" ca "extendedKeyUsage=clientAuth"

cp "$work/server.crt" server.pem
cp "$work/server.key" server.key
cp "$work/other-server.crt" other-server.pem
cp "$work/other-server.key" other-server.key
cat "$work/client.crt" "$work/client.key" > client.pem
# The client's library reads only the traditional encrypted key format.
openssl rsa -in "$work/client-enc.key" -aes256 -traditional -passout pass:s3cret -out "$work/client-enc.enc" 2>/dev/null
cat "$work/client-enc.crt" "$work/client-enc.enc" > client-encrypted.pem
rm -f ./*.srl
