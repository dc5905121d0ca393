// The SSH algorithm names, in preference order, with what each stands for.
#include <iterator>

#include "sessions/ssh.h"

namespace qv {

// Constant tables that tie each SSH name to an algorithm, a sub-algorithm and a parameter. The
// reader searches them by name, and the writer lists them by class or looks a name up by algorithm
// in algoStringMapTbl. Row order carries meaning, since a lower row is preferred when a client
// chooses and is written earlier in a list. Each table closes with a null-name row that stops
// those loops. The length is taken with sizeof, so a name must be a string literal: "ssh-rsa"
// takes 8 bytes and gives 7.
#define ALGO_ROW(name, algo, subAlgo, parameter) \
  { name, static_cast<int32_t>(sizeof(name) - 1), algo, subAlgo, parameter }
#define ALGO_END {nullptr, 0, 0, 0, 0}

// The parameter separates the group14 rows (256) from the group-exchange rows (0), which otherwise
// share algorithm and hash.
const SSHAlgorithmInfo algoStringKeyexTbl[] = {
    ALGO_ROW("diffie-hellman-group-exchange-sha256", QUIL_ALGO_DH, QUIL_ALGO_SHA2, 0),
    ALGO_ROW("diffie-hellman-group-exchange-sha1", QUIL_ALGO_DH, QUIL_ALGO_SHA1, 0),
    ALGO_ROW("diffie-hellman-group14-sha256", QUIL_ALGO_DH, QUIL_ALGO_SHA2, 256),
    ALGO_ROW("diffie-hellman-group14-sha1", QUIL_ALGO_DH, QUIL_ALGO_SHA1, 256),
    ALGO_END};
// Both RSA rows name the same key algorithm and differ only in the hash, so the SHA-2 row has to
// stay first to be preferred.
const SSHAlgorithmInfo algoStringPubkeyTbl[] = {
    ALGO_ROW("rsa-sha2-256", QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 0),
    ALGO_ROW("ssh-rsa", QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0),
    ALGO_ROW("ssh-dss", QUIL_ALGO_DSA, QUIL_ALGO_SHA1, 0), ALGO_END};
// For use where the key type is already settled as RSA; a list offering only "ssh-dss" finds no
// row here.
const SSHAlgorithmInfo algoStringPubkeyRSATbl[] = {
    ALGO_ROW("rsa-sha2-256", QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 0),
    ALGO_ROW("ssh-rsa", QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0), ALGO_END};
const SSHAlgorithmInfo algoStringPubkeyDSATbl[] = {
    ALGO_ROW("ssh-dss", QUIL_ALGO_DSA, QUIL_ALGO_SHA1, 0), ALGO_END};

// Here subAlgo is a cipher mode and the parameter is the key size in bytes, 128 / 8 = 16 for
// "aes128-cbc". The size is all that tells the two AES rows apart.
const SSHAlgorithmInfo algoStringEncrTbl[] = {
    ALGO_ROW("aes128-cbc", QUIL_ALGO_AES, QUIL_MODE_CBC, 16),
    ALGO_ROW("aes256-cbc", QUIL_ALGO_AES, QUIL_MODE_CBC, 32),
    ALGO_ROW("3des-cbc", QUIL_ALGO_3DES, QUIL_MODE_CBC, 24), ALGO_END};

// A subAlgo of 0 means there is no second algorithm to check for availability.
const SSHAlgorithmInfo algoStringMACTbl[] = {
    ALGO_ROW("hmac-sha2-256", QUIL_ALGO_HMAC_SHA2, 0, 0),
    ALGO_ROW("hmac-sha1", QUIL_ALGO_HMAC_SHA1, 0, 0), ALGO_END};

// "none" carries an algorithm that is always there, so that it is always acceptable.
const SSHAlgorithmInfo algoStringCoprTbl[] = {ALGO_ROW("none", SSH_ALGO_COPR_NONE, 0, 0),
                                              ALGO_END};

// writeAlgoStringEx depends on this layout. Rows of one algorithm must stay together, because its
// search stops where the algorithm changes, and each group14 row must stay two below the
// group-exchange row with the same hash. The first row of an algorithm is the name written when no
// sub-algorithm or parameter is given.
const SSHAlgorithmInfo algoStringMapTbl[] = {
    ALGO_ROW("diffie-hellman-group-exchange-sha256", QUIL_ALGO_DH, QUIL_ALGO_SHA2, 0),
    ALGO_ROW("diffie-hellman-group-exchange-sha1", QUIL_ALGO_DH, QUIL_ALGO_SHA1, 0),
    ALGO_ROW("diffie-hellman-group14-sha256", QUIL_ALGO_DH, QUIL_ALGO_SHA2, 256),
    ALGO_ROW("diffie-hellman-group14-sha1", QUIL_ALGO_DH, QUIL_ALGO_SHA1, 256),
    ALGO_ROW("rsa-sha2-256", QUIL_ALGO_RSA, QUIL_ALGO_SHA2, 0),
    ALGO_ROW("ssh-rsa", QUIL_ALGO_RSA, QUIL_ALGO_SHA1, 0),
    ALGO_ROW("ssh-dss", QUIL_ALGO_DSA, QUIL_ALGO_SHA1, 0),
    ALGO_ROW("aes128-cbc", QUIL_ALGO_AES, QUIL_MODE_CBC, 16),
    ALGO_ROW("aes256-cbc", QUIL_ALGO_AES, QUIL_MODE_CBC, 32),
    ALGO_ROW("3des-cbc", QUIL_ALGO_3DES, QUIL_MODE_CBC, 24),
    ALGO_ROW("hmac-sha2-256", QUIL_ALGO_HMAC_SHA2, 0, 0),
    ALGO_ROW("hmac-sha1", QUIL_ALGO_HMAC_SHA1, 0, 0),
    ALGO_ROW("password", SSH_AUTHMETHOD_PASSWORD, 0, 0),
    ALGO_ROW("none", SSH_ALGO_NONE, 0, 0),
    ALGO_END};

// "publickey" stands on RSA, so that row counts only while RSA is available; the other two need no
// such check. This table ranks password first, the next one ranks "publickey" first.
const SSHAlgorithmInfo algoStringUserauthentPWTbl[] = {
    ALGO_ROW("password", SSH_AUTHMETHOD_PASSWORD, 0, 0),
    ALGO_ROW("keyboard-interactive", SSH_AUTHMETHOD_KEYBOARD, 0, 0),
    ALGO_ROW("publickey", QUIL_ALGO_RSA, 0, 0), ALGO_END};
const SSHAlgorithmInfo algoStringUserauthentPKCTbl[] = {
    ALGO_ROW("publickey", QUIL_ALGO_RSA, 0, 0),
    ALGO_ROW("password", SSH_AUTHMETHOD_PASSWORD, 0, 0),
    ALGO_ROW("keyboard-interactive", SSH_AUTHMETHOD_KEYBOARD, 0, 0), ALGO_END};

#undef ALGO_ROW
#undef ALGO_END

// The sizes include the closing row, so this one is 5 for four names. Code that indexes by size
// must leave out the last row.
const int32_t algoStringKeyexTblSize = static_cast<int32_t>(std::size(algoStringKeyexTbl));
const int32_t algoStringPubkeyTblSize = static_cast<int32_t>(std::size(algoStringPubkeyTbl));
const int32_t algoStringPubkeyRSATblSize = static_cast<int32_t>(std::size(algoStringPubkeyRSATbl));
const int32_t algoStringPubkeyDSATblSize = static_cast<int32_t>(std::size(algoStringPubkeyDSATbl));
const int32_t algoStringEncrTblSize = static_cast<int32_t>(std::size(algoStringEncrTbl));
const int32_t algoStringMACTblSize = static_cast<int32_t>(std::size(algoStringMACTbl));
const int32_t algoStringCoprTblSize = static_cast<int32_t>(std::size(algoStringCoprTbl));
const int32_t algoStringMapTblSize = static_cast<int32_t>(std::size(algoStringMapTbl));
// There is one constant for the two user authentication tables, taken from the password one. Both
// have three names and a closing row, and must keep equal lengths for it to fit both.
const int32_t algoStringUserauthentTblSize =
    static_cast<int32_t>(std::size(algoStringUserauthentPWTbl));

}  // namespace qv
