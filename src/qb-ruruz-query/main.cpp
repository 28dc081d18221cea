// The program entry of the agent.
#include <signal.h>

#include "common/fatal.h"
#include "common/hosts.h"
#include "config/config.h"
#include "core/digest/digest.h"
#include "core/uptime/uptime.h"
#include "dbagent/link.h"
#include "dbagent/options.h"
#include "options/options.h"
#include "proto/ruruz/event.h"
#include "proto/ruruz/handler.h"
#include "runtime/exit.h"
#include "runtime/files.h"
#include "snifferagent/config.h"
#include "snifferagent/run.h"

namespace {

using namespace qb;  // NOLINT(google-build-using-namespace): the program entry of this namespace alone

using Flags = core::digest::SqlDigestFlags;

// The choices of digest-tags are the digester's tag bits.
config::StringChoose digestTags =
    config::NewStringChooseMap({{"no", 0},
                                {"name", Flags::digest_tag_names},
                                {"value", Flags::digest_tag_values},
                                {"both", Flags::digest_tag_names | Flags::digest_tag_values}},
                               "no");
runtime::Duration slowQueryTime = std::chrono::milliseconds(100);

// The buildInfo of this program: nothing sets it.
const std::string buildInfo;

void configInit() {
  dbagent::metricsAgentName = "qb-ruruz-metrics";
  snifferagent::Current().queryTableName = "qb_ruruz_query";
  snifferagent::Current().protocolName = "ruruz";

  config::Config& cfg = config::ProcessConfig();
  cfg.Name = "qb-ruruz-query";
  cfg.Version = "1.7.916";
  cfg.Synopsis = "Quillbarrow's Cassandra query capture agent.\n";
  cfg.ConfigFile = "/etc/quillbarrow/qb-ruruz-query.conf,/etc/quillbarrow/global.conf";
  cfg.EnvPrefix = "QB";
  cfg.ParameterStorePrefix = "";

  snifferagent::Current().reportIncompletePayload = true;
  options::DefaultCollapsiblePrefixes().clear();
  cfg.Init();
  cfg.Hide("digest-tags");
  cfg.flags->DurationVar(&slowQueryTime, "slow-query-time", std::chrono::milliseconds(100),
                         "If response time is higher than slow-query-time, flag query as Slow");
  cfg.flags->Var(&digestTags, "digest-tags", "Whether to digest tag components");

  snifferagent::ConfigInit(cfg, buildInfo);

  proto::ruruz::DecoderSettings decoder;
  decoder.sampling = !options::Opts().disable_sampling || !dbagent::Opts().query_log.empty();
  decoder.digestFlags = (snifferagent::Current().useCommentPattern ? Flags::collect_comments : 0u) |
                        static_cast<uint32_t>(digestTags.Int());
  decoder.slowQueryTime = slowQueryTime;
  decoder.sampleTextLimit = snifferagent::DecoderTextLimit(options::Opts(), dbagent::Opts());
  proto::ruruz::SetDecoderSettings(decoder);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: only those the agent was started with
  // may be named as its own (/dev/stdout, /dev/fd/N).
  runtime::NoteStartingDescriptors();
  // The uptime counter and the idle host-name resolver live from the start
  // of the process to its end, before and outside the agent's run.
  core::uptime::Start();
  common::StartHostResolver();
  ::signal(SIGPIPE, SIG_IGN);
  config::SetProcessArgs(argc, argv);
  auto events = snifferagent::QueryEvents();
  common::CatchPanic([&] {
    configInit();
    snifferagent::RunSnifferAgent(buildInfo, false, proto::ruruz::connectionHandlerFactory(events.get()));
  });
  runtime::ProcessExit(0);
}
