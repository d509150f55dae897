// Restarting the program (after an update).
#include <gio/gio.h>

#include "gobj.h"
#include "services.h"

namespace qv {

Commands process_commands(HostContext& ctx) {
  return {
      {"restart",
       [&ctx](const json&, ReplyPtr reply) {
         // The system's installer has the update; starting the old build again would race it.
         if (ctx.handed_over) {
           reply->resolve(nullptr);
           return;
         }
         // A new process of whatever executable now sits at our path, then we leave; the
         // new one must find the data folder free, or it would hand itself back to us.
         if (ctx.release_data_folder) ctx.release_data_folder();
         const char* argv[] = {ctx.exe_path.c_str(), nullptr};
         ErrorOut error;
         if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                            nullptr, nullptr, error)) {
           reply->reject(std::string("Could not start Quorvane again: ") + error.message());
           return;
         }
         reply->resolve(nullptr);
         g_application_quit(G_APPLICATION(ctx.app));
       }},
  };
}

}  // namespace qv
