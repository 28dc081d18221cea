#include "xnet/roots.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/fault.h"
#include "support/loopback.h"

namespace qb::xnet {
namespace {

// The package the build generates the embedded bundle from.
constexpr const char* kPackageRootsDir = "/usr/share/ca-certificates/mozilla";

// RootIdentity is what tells two root certificates apart: the subject, for
// the message, and the whole DER encoding.
struct RootIdentity {
  std::string subject, der;
};

// RootIdentities reads every certificate of a PEM text with OpenSSL alone,
// so that the bundle is checked by other code than the loader's.
std::vector<RootIdentity> RootIdentities(const std::string& pem) {
  std::vector<RootIdentity> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (size_t i = 0; i < 100000; ++i) {  // bounded: far more than any bundle holds
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    char* subject = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    out.push_back({subject, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(std::max(len, 0)))});
    OPENSSL_free(der);
    OPENSSL_free(subject);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(in);
  return out;
}

// PackageRootsText is the text of every "*.crt" file of the package, files
// in byte order of their names.
std::string PackageRootsText() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kPackageRootsDir)) {
    if (e.path().extension() == ".crt") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& n : names) {
    std::ifstream f(std::string(kPackageRootsDir) + "/" + n, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    text += ss.str();
  }
  return text;
}

TEST(EmbeddedRootBundle, HoldsExactlyThePackagesRoots) {
  if (!std::filesystem::is_directory(kPackageRootsDir)) GTEST_SKIP() << "no ca-certificates package on this host";
  const std::vector<RootIdentity> package = RootIdentities(PackageRootsText());
  const std::string embedded(EmbeddedRootBundle());
  const std::vector<RootIdentity> got = RootIdentities(embedded);
  ASSERT_GT(package.size(), 100u) << "the package holds the public roots";
  ASSERT_EQ(got.size(), package.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(package[i].subject);
    EXPECT_EQ(got[i].subject, package[i].subject);
    EXPECT_TRUE(got[i].der == package[i].der) << "the same certificate, in the package's order";
  }
  // Every block parses and stands in OpenSSL's own form, each followed by
  // one newline and nothing between blocks.
  EXPECT_TRUE(LoadCaRootCerts(embedded) == embedded);
  EXPECT_EQ(embedded.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(embedded.find("-----\n\n"), std::string::npos);
}

TEST(LoadCaRootCerts, KeepsTheCertificatesThatParse) {
  const test::Pki pki = test::MakePki();
  std::string broken = pki.ca_pem;
  broken[broken.size() / 2] = '*';
  const std::string cut_short = pki.ca_pem.substr(0, pki.ca_pem.size() / 2);
  std::string crlf;
  for (char c : pki.ca_pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name, pem;
    std::string want;  // empty: the fault "invalid PEM"
  };
  const std::vector<Case> cases = {
      {"one certificate", pki.ca_pem, pki.ca_pem},
      {"two, in their order", pki.cert_pem + pki.ca_pem, pki.cert_pem + pki.ca_pem},
      {"text around the blocks", "# roots\n" + pki.ca_pem + "trailer\n", pki.ca_pem},
      {"a block that does not parse", broken + pki.ca_pem, pki.ca_pem},
      {"a block cut short", cut_short + pki.ca_pem, pki.ca_pem},
      {"a block of another type", pki.key_pem + pki.ca_pem, pki.ca_pem},
      {"CRLF line ends", crlf, pki.ca_pem},
      {"no newline after the last block", pki.ca_pem.substr(0, pki.ca_pem.size() - 1), pki.ca_pem},
      {"empty", "", ""},
      {"no block at all", "not a certificate\n", ""},
      {"only a block that does not parse", broken, ""},
      {"only a block cut short", cut_short, ""},
      {"only a private key", pki.key_pem, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got, fault;
    try {
      got = LoadCaRootCerts(c.pem);
    } catch (const runtime::Fault& f) {
      fault = f.what();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fault, c.want.empty() ? "invalid PEM" : "");
    EXPECT_EQ(ERR_peek_error(), 0u) << "no parse error is left to the thread's next TLS call";
  }
}

}  // namespace
}  // namespace qb::xnet
