#include "dbagent/options.h"

namespace qb::dbagent {

namespace {
// The program's own terms, then the notice of every library linked into it.
constexpr std::string_view kNotice = R"(qb-ruruz-query
Copyright (c) Quillbarrow. All rights reserved.

This program is licensed for use with the Quillbarrow service under the terms
of your Quillbarrow subscription agreement. You may run it on hosts that you
monitor with the service; you may not redistribute, sublicense or modify it
except as that agreement allows. It is provided "as is", without warranty of
any kind, express or implied.

This program includes open-source software under the following terms.

libpcap: Copyright (c) The Tcpdump Group. BSD 3-Clause License.
LZ4: Copyright (c) Yann Collet. BSD 2-Clause License.
Snappy: Copyright (c) Google Inc. BSD 3-Clause License.
RE2: Copyright (c) The RE2 Authors. BSD 3-Clause License.
gperftools: Copyright (c) Google Inc. BSD 3-Clause License.
OpenSSL: Copyright (c) The OpenSSL Project Authors. Apache License 2.0.
zlib: Copyright (c) Jean-loup Gailly and Mark Adler. zlib License.
libcurl: Copyright (c) Daniel Stenberg and contributors. curl License (MIT/X derivative).
nlohmann/json: Copyright (c) Niels Lohmann. MIT License.
libcap: Copyright (c) Andrew G. Morgan and contributors. BSD 3-Clause License.
msgpack-c: Copyright (c) FURUHASHI Sadayuki and contributors. Boost Software License 1.0.

Redistribution and use of the BSD-licensed components in source and binary
forms, with or without modification, are permitted provided that the copyright
notices, this list of conditions and the disclaimer below are retained; neither
the names of the copyright holders nor of the contributors may be used to
endorse products derived from them without specific prior written permission.
THESE COMPONENTS ARE PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES ARE DISCLAIMED. IN NO EVENT SHALL THE
COPYRIGHT HOLDERS OR CONTRIBUTORS BE LIABLE FOR ANY DAMAGES ARISING IN ANY WAY
OUT OF THE USE OF THESE COMPONENTS.

The MIT-licensed components are provided under the same terms: permission is
granted, free of charge, to deal in them without restriction, provided that the
copyright notice and this permission notice are included in all copies or
substantial portions; they are provided "as is", without warranty of any kind.

OpenSSL is licensed under the Apache License, Version 2.0
(http://www.apache.org/licenses/LICENSE-2.0). The Boost Software License 1.0 is
at https://www.boost.org/LICENSE_1_0.txt. The zlib License permits use for any
purpose, including commercial applications, provided that the origin of the
software is not misrepresented and altered versions are plainly marked.)";
}  // namespace

std::string_view LicenseNotice() { return kNotice; }

}  // namespace qb::dbagent
