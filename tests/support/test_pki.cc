/*
 * Makes the keys and certificates in memory with OpenSSL and writes them as PEM files.
 * `MakeTestPki` creates two self-signed CAs, then has the first one sign both server certificates
 * through `newCert`. The CA keys are not written to disk and are freed on return, so nothing more
 * can be signed by them later. Failures caught by `check` end the process.
 */
#include "support/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ozmo::testsupport {

namespace {

// Frees the key when its `Key` goes out of scope; functions taking a raw pointer only borrow it.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Aborts in every build, unlike assert, so the calls placed inside its argument always run.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test pki: %s failed\n", what);
    std::abort();
  }
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// The context names subject and issuer because some values are computed from them: `hash` from the
// subject's public key, `keyid:always` from the issuer's key identifier. X509_add_ext stores a
// copy, so the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// Signed by `issuer_key`; self-signed when `issuer` is null.
Cert newCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
             const char* san, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 604800 seconds (seven
  // days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  // Must come before the extensions, since the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // `san` must not be null on this branch; the CA calls pass null and do not get here.
    addExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Comes after the subject key identifier, because a self-signed CA is its own signer and the
  // identifier is looked up there.
  addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open cert file");
  check(PEM_write_X509(f, cert) == 1, "PEM_write_X509");
  std::fclose(f);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // With no cipher and no password the key is written unencrypted, so a server can load it without
  // a prompt.
  check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
  std::fclose(f);
}

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& extra_server_names) {
  TestPki pki;
  pki.ca_file = dir + "/ca.pem";
  pki.other_ca_file = dir + "/other-ca.pem";
  pki.server_cert_file = dir + "/server.pem";
  pki.server_key_file = dir + "/server.key";
  pki.wrong_name_cert_file = dir + "/wrong-name.pem";
  pki.wrong_name_key_file = dir + "/wrong-name.key";

  Key ca_key = newKey();
  Cert ca = newCert(ca_key.get(), "ozmo test CA", nullptr, nullptr, true, nullptr, 1);
  writeCert(pki.ca_file, ca.get());

  // Signs nothing but itself, so a client that trusts only this CA has to refuse both server
  // certificates.
  Key other_key = newKey();
  Cert other = newCert(other_key.get(), "ozmo other CA", nullptr, nullptr, true, nullptr, 2);
  writeCert(pki.other_ca_file, other.get());

  Key server_key = newKey();
  std::string server_names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : extra_server_names) server_names += ",DNS:" + name;
  Cert server =
      newCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, server_names.c_str(), 3);
  writeCert(pki.server_cert_file, server.get());
  writeKey(pki.server_key_file, server_key.get());

  Key wrong_key = newKey();
  // The same CA signs it, so its chain verifies and only the check of the host name can refuse it.
  // Its serial differs from the other server certificate's, as one issuer's serials must.
  Cert wrong = newCert(wrong_key.get(), "wrong-name.invalid", ca.get(), ca_key.get(), false,
                       "DNS:wrong-name.invalid", 4);
  writeCert(pki.wrong_name_cert_file, wrong.get());
  writeKey(pki.wrong_name_key_file, wrong_key.get());
  return pki;
}

}  // namespace ozmo::testsupport
