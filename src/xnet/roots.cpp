#include "xnet/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "runtime/fault.h"

namespace qb::xnet {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// AppendCertificate appends the certificate of one PEM block to `out` in
// OpenSSL's own PEM form, nothing when the block does not parse.
void AppendCertificate(std::string_view block, std::string& out) {
  const BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  const X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  const BioPtr pem(cert ? BIO_new(BIO_s_mem()) : nullptr);
  if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
    // A rejected block must not leave its errors to the next TLS call of
    // this thread, which would report them as its own.
    ERR_clear_error();
    return;
  }
  char* p = nullptr;
  const long len = BIO_get_mem_data(pem.get(), &p);
  out.append(p, static_cast<size_t>(len));
}

}  // namespace

std::string LoadCaRootCerts(std::string_view pem) {
  std::string out;
  size_t at = pem.find(kBegin);
  while (at != std::string_view::npos) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    // A block cut short before the next one begins is passed over alone.
    const size_t next = pem.find(kBegin, at + kBegin.size());
    if (next < end) {
      at = next;
      continue;
    }
    AppendCertificate(pem.substr(at, end + kEnd.size() - at), out);
    at = pem.find(kBegin, end);
  }
  if (out.empty()) throw runtime::Fault("invalid PEM");
  return out;
}

}  // namespace qb::xnet
