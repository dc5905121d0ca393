#!/bin/sh
# Makes the openssl objects the import tests read, in the directory given ($1). Offline only.
set -e
cd "$1"
cat > ca.cnf <<'CNF'
[ca]
default_ca = qvca
[qvca]
dir = .
database = index.txt
new_certs_dir = .
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = anything
[anything]
commonName = supplied
[v3ext]
subjectAltName = DNS:www.example.com,email:a@example.com
certificatePolicies = 1.2.3.4.5
1.3.6.1.4.1.32473.99.1 = DER:04:03:01:02:03
basicConstraints = CA:FALSE
[reqext]
subjectAltName = DNS:req.example.com
keyUsage = digitalSignature
CNF
: > index.txt
echo 1000 > serial
echo 01 > crlnumber
O="openssl"
$O req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/C=US/O=Quilvane Test/CN=Test CA" \
  -days 365 -sha256 -out ca.pem 2>/dev/null
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out leaf.key 2>/dev/null
$O req -new -key leaf.key -subj "/C=US/O=Quilvane Test/CN=Leaf" -out leaf.csr.pem \
  -addext "subjectAltName=DNS:req.example.com" 2>/dev/null
# A v1 certificate: no extensions at all.
$O x509 -req -in leaf.csr.pem -CA ca.pem -CAkey ca.key -set_serial 4660 -days 30 -sha256 \
  -extfile /dev/null -out v1.pem 2>/dev/null
# A v3 certificate with subjectAltName, policies and a non-critical unknown extension.
$O x509 -req -in leaf.csr.pem -CA ca.pem -CAkey ca.key -set_serial 0x0123456789ABCDEF -days 30 \
  -sha256 -extfile ca.cnf -extensions v3ext -out v3.pem 2>/dev/null
$O req -x509 -newkey rsa:4096 -nodes -keyout big.key -subj "/CN=RSA 4096" -days 30 -sha512 \
  -out rsa4096.pem 2>/dev/null
$O dsaparam -out dsa.param 2048 2>/dev/null
$O gendsa -out dsa.key dsa.param 2>/dev/null
$O req -x509 -new -key dsa.key -subj "/CN=DSA" -days 30 -sha256 -out dsa.pem 2>/dev/null
# A CSR with an attribute (challengePassword) and requested extensions.
cat > req.cnf <<'CNF'
[req]
distinguished_name = dn
attributes = attrs
req_extensions = reqext
prompt = no
[dn]
CN = Request
[attrs]
challengePassword = secret123
[reqext]
subjectAltName = DNS:req.example.com
keyUsage = digitalSignature
CNF
$O req -new -key leaf.key -config req.cnf -out csr.pem 2>/dev/null
# A CRL with two revoked entries.
$O ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke v1.pem 2>/dev/null || true
$O ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl.pem 2>/dev/null
$O crl -in crl.pem -outform DER -out crl.der
# An empty CRL from a fresh database.
mkdir -p empty && : > empty/index.txt && echo 01 > empty/crlnumber
sed -e 's|^dir = .|dir = empty|' -e 's|^database = index.txt|database = empty/index.txt|' \
  -e 's|^crlnumber = crlnumber|crlnumber = empty/crlnumber|' ca.cnf > empty.cnf
$O ca -batch -config empty.cnf -cert ca.pem -keyfile ca.key -gencrl -out crl_empty.pem 2>/dev/null
# A certificate chain as PKCS #7.
$O crl2pkcs7 -nocrl -certfile v3.pem -certfile ca.pem -outform DER -out chain.p7b
# PKCS #12: the certificate in the clear, and the default encrypted form.
$O pkcs12 -export -nokeys -in v3.pem -certpbe NONE -nomac -passout pass: -out clear.p12 2>/dev/null
$O pkcs12 -export -nokeys -in v3.pem -passout pass:secret -out encrypted.p12 2>/dev/null
# OCSP: a request, and a response from the index.
$O ocsp -issuer ca.pem -cert v3.pem -cert v1.pem -reqout ocsp_req.der -no_nonce 2>/dev/null
$O ocsp -index index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem -reqin ocsp_req.der \
  -respout ocsp_resp.der -ndays 1 2>/dev/null
# A CRMF request from the mock server's client side.
$O cmp -cmd ir -use_mock_srv -ref 1234 -secret pass:1234 -newkey leaf.key \
  -subject "/CN=CRMF" -reqout crmf_msg.der -srv_cert ca.pem -srv_key ca.key \
  -srv_secret pass:1234 -certout crmf_out.pem -rsp_cert v3.pem -rsp_capubs ca.pem \
  -unprotected_errors >/dev/null 2>&1
# The CertReqMsg inside the PKIMessage's body, and the BasicOCSPResponse inside the response.
set -- $($O asn1parse -inform DER -in crmf_msg.der | awk '/d=1 .*cont \[ 0 \]/ {getline; getline;
  split($0, f, /[:=]+| +/); o=$1; sub(":.*","",o); h=$0; sub(".*hl=","",h); sub(" .*","",h);
  l=$0; sub(".*l= *","",l); sub(" .*","",l); print o, h + l; exit}')
tail -c +$(($1 + 1)) crmf_msg.der | head -c "$2" > crmf.der
off=$($O asn1parse -inform DER -in ocsp_resp.der | awk '/OCTET STRING/ {sub(":.*","",$1); print $1; exit}')
$O asn1parse -inform DER -in ocsp_resp.der -strparse "$off" -noout -out ocsp_basic.der
for f in v1 v3 rsa4096 dsa ca; do $O x509 -in $f.pem -outform DER -out $f.der; done
$O req -in csr.pem -outform DER -out csr.der
$O crl -in crl_empty.pem -outform DER -out crl_empty.der
# Public keys of the sizes the key screen tells apart, as SubjectPublicKeyInfo.
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | $O pkey -pubout -outform DER -out rsa1024.spki
$O genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1000 2>/dev/null | $O pkey -pubout -outform DER -out rsa1000.spki
$O pkey -in leaf.key -pubout -outform DER -out rsa2048.spki
$O pkey -in dsa.key -pubout -outform DER -out dsa2048.spki
