// The request journal and the notes' summary, as the admin listener shows them.
#include <algorithm>
#include <charconv>

#include "companion/admin_handlers.h"
#include "mock/wire.h"

namespace tarnwick {

// ?after=ID answers only the entries recorded after entry ID, and "firstId", the lowest id
// still kept: a reader that polls with the last id it saw gets each entry once, and drops
// what it holds below firstId (what a reset or the bounds removed). Without it the reply is
// the whole journal, as a fresh start answers it.
void handleAdminRequests(const AdminContext& ctx, http::Reply& reply,
                         const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  std::uint64_t after = 0;
  bool cursor = false;
  for (std::string_view rest = request.query; !rest.empty();) {
    std::string_view param = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), param.size() + 1));
    if (!param.starts_with("after=")) continue;
    std::string_view digits = param.substr(6);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), after);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return writeErrorReply(reply, 400, "after= takes an entry id (digits)");
    }
    cursor = true;
  }
  const Journal* journal = ctx.companion.journal;
  std::uint64_t firstId = 1;
  json::Array entries = journal ? journal->snapshot(after, &firstId) : json::Array();
  json::Object out{{"enabled", json::Value(journal != nullptr)},
                   {"requests", json::Value(std::move(entries))}};
  if (cursor) out.emplace("firstId", json::Value(static_cast<std::int64_t>(firstId)));
  writeJSONReply(reply, out);
}

// The notes per rule since the start or the last reset (companion/notes.h). With notes off
// (no companion hooks), the summary of none.
void handleAdminNotes(const AdminContext& ctx, http::Reply& reply, const http::Request& request) {
  if (!requireMethod(reply, request, "GET")) return;
  const NoteBook* notes = ctx.companion.notes;
  writeJSONReply(reply, notes ? notes->summary()
                              : json::Object{{"made", json::Value(std::int64_t{0})},
                                             {"notes", json::Value(json::Array())}});
}

}  // namespace tarnwick
