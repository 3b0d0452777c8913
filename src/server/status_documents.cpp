/*
 * Turns the update and agent snapshots into compact JSON text; keys keep the order they are set
 * in, and each absent optional field is written as null rather than left out.
 */
#include "server/status_documents.hpp"

#include <nlohmann/json.hpp>

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::string compact(const Json& document) {
  // An indent of -1 writes no whitespace at all, and the replace handler puts U+FFFD in place of
  // invalid UTF-8 instead of throwing.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string update_status_json(const UpdateSnapshot& snapshot) {
  Json document;
  document["checking"] = snapshot.checking;
  document["ui"] = or_null(snapshot.ui);
  document["app"] = or_null(snapshot.app);
  return compact(document);
}

std::string agent_status_json(const AgentStatus& status) {
  Json agents = Json::array();
  for (auto kind : status.agents) agents.push_back(agent_id(kind));
  Json document;
  document["available"] = status.available;
  document["agents"] = std::move(agents);
  document["step"] = step_name(status.step);
  // The agent is mapped through agent_id first, so or_null does not fit here.
  document["agent"] = status.agent ? Json(agent_id(*status.agent)) : Json(nullptr);
  document["code"] = or_null(status.code);
  document["login_url"] = or_null(status.login_url);
  document["accepts_code"] = status.accepts_code;
  document["detail"] = or_null(status.detail);
  document["error"] = or_null(status.error);
  document["device_id"] = or_null(status.device_id);
  return compact(document);
}

}  // namespace orvane
