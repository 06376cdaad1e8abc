/*
 * Carries the main window's state across an update's relaunch as JSON text in the defaults.
 * RelaunchState::of builds the state, save encodes and stores it, and a RelaunchStateTaker reads,
 * removes and decodes it once per run, dropping it when it is too old. Encoding uses an ordered
 * object, so the keys come out in the order they are set. Decoding accepts any key order and
 * treats absent or null optional fields as empty.
 */
#include "update/relaunch_state.h"

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/log.h"
#include "runtime/url.h"

namespace veltrane {

RelaunchState RelaunchState::of(const Url& site, const std::optional<std::string>& url, bool hidden, bool fullScreen,
                                std::optional<std::string> frontApp, Date now) {
  RelaunchState state;
  // No address, or an address on another origin, leaves path empty, so only a place on `site` is
  // ever stored.
  if (url && isSameOrigin(Url::parse(*url), site)) state.path = pathQueryAndFragment(*url);
  state.hidden = hidden;
  state.fullScreen = fullScreen;
  state.frontApp = std::move(frontApp);
  state.savedAt = now;
  return state;
}

std::string RelaunchState::encoded() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (path) json["path"] = *path;
  json["hidden"] = hidden;
  json["fullScreen"] = fullScreen;
  if (frontApp) json["frontApp"] = *frontApp;
  json["savedAt"] = toReferenceSeconds(savedAt);
  // A path that is not UTF-8 cannot be encoded: nothing is stored then.
  return json.dump();
}

std::optional<RelaunchState> RelaunchState::decode(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto hidden = json.find("hidden");
  auto fullScreen = json.find("fullScreen");
  auto savedAt = json.find("savedAt");
  if (hidden == json.end() || !hidden->is_boolean() || fullScreen == json.end() || !fullScreen->is_boolean() ||
      savedAt == json.end() || !savedAt->is_number())
    return std::nullopt;
  RelaunchState state;
  state.hidden = hidden->get<bool>();
  state.fullScreen = fullScreen->get<bool>();
  // is_number accepts integers as well, so a whole number of seconds decodes too.
  state.savedAt = fromReferenceSeconds(savedAt->get<double>());
  // Both optional strings follow one rule: absent or null leaves the field empty, and any other
  // non-string value rejects the whole state.
  for (auto [key, field] : {std::pair{"path", &state.path}, std::pair{"frontApp", &state.frontApp}}) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return state;
}

void RelaunchState::save(platform::Defaults& defaults, const RelaunchState& state) {
  std::string text;
  // dump() throws a nlohmann::json exception when a string in the state is not valid UTF-8, and
  // that exception is caught here.
  try {
    text = state.encoded();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 cannot be kept; the relaunch starts plainly.
    log::error(std::string("Veltrane could not keep its state for the relaunch: ") + e.what());
    return;
  }
  defaults.setString(kDefaultsKey, text);
}

std::optional<RelaunchState> RelaunchStateTaker::take(platform::Defaults& defaults) {
  // Later calls give the cached answer without reading the defaults again, even when a new state
  // was saved since.
  if (taken_) return state_;
  taken_ = true;
  auto text = defaults.string(RelaunchState::kDefaultsKey);
  if (!text) return state_;
  // Gone before it is looked at, so a state that breaks the launch is not
  // met again by the next one.
  defaults.remove(RelaunchState::kDefaultsKey);
  auto state = RelaunchState::decode(*text);
  if (!state) return state_;
  double age = secondsBetween(state->savedAt, std::chrono::system_clock::now());
  // An age at or over maxAge_ is refused. With the default of 300 seconds, a state saved 299.5
  // seconds ago is kept and one saved 300 seconds ago is dropped.
  if (age >= static_cast<double>(maxAge_.count())) return state_;
  state_ = std::move(state);
  return state_;
}

}  // namespace veltrane
