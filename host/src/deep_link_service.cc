// The link this process was started for.
#include "services.h"

namespace qv {

Commands deep_link_commands(HostContext& ctx) {
  return {
      {"get_current",
       [&ctx](const json&, ReplyPtr reply) {
         reply->resolve(ctx.current_link ? json::array({*ctx.current_link}) : json(nullptr));
       }},
  };
}

}  // namespace qv
