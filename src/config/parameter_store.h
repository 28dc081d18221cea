#pragma once
// The cloud parameter-store client: GetParametersByPath over the service's JSON
// protocol, signed with SigV4, with the SDK's default region, endpoint and
// credential chain taken from the host.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace qb::config {

// Parameter is one stored parameter: its full name and its (decrypted) value.
struct Parameter {
  std::string Name;
  std::string Value;
};

// ParameterPage is one page of a listing; an empty NextToken ends it.
struct ParameterPage {
  std::vector<Parameter> Parameters;
  std::string NextToken;
};

// ParameterStore reads the parameters directly below a path, page by page.
class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // GetParametersByPath asks for the page after `next_token` (empty: the first)
  // with decryption and without recursion.
  virtual qb::runtime::Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                                 const std::string& next_token) = 0;
};

// DecodeParametersReply reads the service's answer to one listing: a page
// when `status` is 200 and `body` a JSON object, else the error the answer
// names ("StatusCode: 400, AccessDeniedException: why").
qb::runtime::Result<ParameterPage> DecodeParametersReply(long status, std::string_view body);

// EnvLookup gives an environment variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// ProcessEnv looks variables up in the process environment.
EnvLookup ProcessEnv();

// NewSsmClient makes the client from the host's settings: the region from
// AWS_REGION, AWS_DEFAULT_REGION or the shared config file; the endpoint from
// AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL or the region. Credentials are looked
// for at the first request (environment, shared credentials file, container,
// instance metadata unless AWS_EC2_METADATA_DISABLED is "true"), so their
// absence shows as a request error. Gives nullptr when no region is found.
std::unique_ptr<ParameterStore> NewSsmClient(EnvLookup env = ProcessEnv());

// CurlGlobalInit initialises libcurl once per process; every curl user calls it
// before making a handle.
void CurlGlobalInit();

}  // namespace qb::config
