#include "core/ident/md5.h"

// The EVP interface of OpenSSL 3.0 frees and reallocates its provider context
// on every digest init, even on a reused context; the MD5 primitive works on a
// context that lives on the stack. Ids are taken once per query event, so the
// primitive is the one used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "runtime/text.h"

namespace qb::core::ident {

MD5Digest MD5Sum(const void* data, size_t size) {
  MD5Digest out;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data, size);
  MD5_Final(out.data(), &ctx);
  return out;
}

uint64_t BigEndian64(const MD5Digest& d) { return runtime::BigEndian64(d.data()); }

}  // namespace qb::core::ident
