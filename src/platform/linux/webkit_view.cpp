#include "platform/linux/webkit_view.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/linux/gobject_ptr.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/owned_fd.h"
#include "platform/script_result.h"

namespace veltrane::platform::linux_gtk {
namespace {

std::optional<std::string> text(const char* value) {
  if (!value) return std::nullopt;
  return std::string(value);
}

const char* worldName(const std::string& world) { return world.empty() ? nullptr : world.c_str(); }

nlohmann::json toJSON(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  g_autofree char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// One reply to one script message, given at most once; the engine's reply
// and its script context stay alive until then.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  bool answered = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectPtr<JSCContext>::ref(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // An answer never given still releases the page's promise.
    if (!answered) webkit_script_message_reply_return_error_message(reply, "Refused");
    webkit_script_message_reply_unref(reply);
  }
  void answer(const std::optional<nlohmann::json>& result, const std::optional<std::string>& error) {
    if (answered) return;
    answered = true;
    if (error) {
      webkit_script_message_reply_return_error_message(reply, error->c_str());
      return;
    }
    g_autoptr(JSCValue) value =
        result ? jsc_value_new_from_json(context.get(), result->dump().c_str()) : jsc_value_new_null(context.get());
    if (!value) value = jsc_value_new_null(context.get());
    webkit_script_message_reply_return_value(reply, value);
  }
};

// The languages of the person's locale, as the spelling dictionaries name
// them ("en_US.UTF-8" and "en_US" are both "en_US"); English for the C locale.
std::vector<std::string> spellingLanguages() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); name && *name; ++name) {
    std::string language = *name;
    language = language.substr(0, language.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") continue;
    if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
  }
  if (languages.empty()) languages.push_back("en_US");
  return languages;
}

void checkSpelling(WebKitWebContext* context, bool on) {
  if (on) {
    auto languages = spellingLanguages();
    std::vector<const char*> names;
    for (const auto& l : languages) names.push_back(l.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_languages(context, names.data());
  }
  webkit_web_context_set_spell_checking_enabled(context, on);
}

// The folders given to `useDataFolders`, if any, before the context is made.
struct DataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

std::optional<DataFolders>& dataFolders() {
  static std::optional<DataFolders> folders;
  return folders;
}

std::string cookieFileOf(WebKitWebContext* context) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  if (webkit_website_data_manager_is_ephemeral(data)) return {};
  const char* base = webkit_website_data_manager_get_base_data_directory(data);
  g_autofree char* file = base ? g_build_filename(base, "cookies.sqlite", nullptr)
                               : g_build_filename(g_get_user_data_dir(), g_get_prgname() ? g_get_prgname() : "veltrane",
                                                  "cookies.sqlite", nullptr);
  return file;
}

// The context of every view, whose cookies outlive the process like the
// rest of its website data: without a cookie file the engine keeps them in
// memory only, and the person would be signed out at every start. It keeps
// its data in the folders given to `useDataFolders`; without them (tests),
// in the engine's default ones.
WebKitWebContext* persistentContext() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* made = webkit_web_context_get_default();
    if (auto& folders = dataFolders()) {
      GObjectPtr<WebKitWebsiteDataManager> manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
          webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                          folders->cache.c_str(), nullptr));
      made = webkit_web_context_new_with_website_data_manager(manager.get());
    }
    std::string file = cookieFileOf(made);
    if (!file.empty()) {
      g_autofree char* folder = g_path_get_dirname(file.c_str());
      g_mkdir_with_parents(folder, 0700);
      // The file holds the person's session: theirs alone to read.
      OwnedFd{g_open(file.c_str(), O_WRONLY | O_CREAT, 0600)};  // made, then closed at once
      g_chmod(file.c_str(), 0600);
      WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(made);
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), file.c_str(),
                                                   WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    return made;
  }();
  return context;
}

// Checking while typing is on from the start as far as anyone can tell, but
// the engine is told only once a view has drawn its first frame: turning it
// on loads the dictionaries on this thread (tens of milliseconds, more on a
// busy machine), which held back the first window. Nothing can be typed
// before a view shows.
struct Spelling {
  bool wanted = true;
  bool told = false;     // the engine has been told `wanted`
  bool pending = false;  // a view has drawn; the engine is told once that frame is out
};

Spelling& spelling() {
  static Spelling state;
  return state;
}

void tellEngineSpelling() {
  auto& state = spelling();
  state.pending = false;
  if (state.told) return;
  state.told = true;
  checkSpelling(persistentContext(), state.wanted);
}

gboolean onFirstDraw(GtkWidget*, cairo_t*, gpointer) {
  auto& state = spelling();
  if (!state.told && !state.pending) {
    state.pending = true;
    // An idle runs after the frame being drawn has been finished.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean {
      tellEngineSpelling();
      return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
  }
  return FALSE;
}

// Runs before the relay in its world: every envelope the relay posts carries
// the token of the view whose page it runs in, which the application tells
// that world at each commit; posts made before then wait for it. Page
// scripts cannot reach this world, so they cannot forge a token.
// The application's name goes after the engine's own agent, leaving out the
// products the engine already names (its "Version/" and "Safari/"), so no
// product is named twice.
std::string withApplicationName(std::string agent, const std::string& name) {
  std::istringstream words(name);
  std::string token;
  while (words >> token) {
    std::string product = token.substr(0, token.find('/') + 1);
    bool named = false;
    std::istringstream own(agent);
    for (std::string word; !named && own >> word;) named = word.rfind(product, 0) == 0;
    if (!named) agent += " " + token;
  }
  return agent;
}

std::string viewTokenScript(const std::string& handler) {
  return R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var relay = handlers && handlers[)JS" +
         nlohmann::json(handler).dump() + R"JS(];
  if (!relay) return;
  var post = relay.postMessage.bind(relay);
  var token = null;
  var waiting = [];
  function stamped(envelope, value) {
    var out = {};
    for (var key in envelope) out[key] = envelope[key];
    out.view = value;
    return out;
  }
  relay.postMessage = function (envelope) {
    if (token !== null) return post(stamped(envelope, token));
    return new Promise(function (resolve, reject) { waiting.push([envelope, resolve, reject]); });
  };
  window.__veltraneViewToken = function (value) {
    if (token !== null || typeof value !== "string") return;
    token = value;
    waiting.splice(0).forEach(function (w) { post(stamped(w[0], token)).then(w[1], w[2]); });
  };
})();)JS";
}

}  // namespace

// The live views of this process by their tokens.
std::map<std::string, WebKitView::Impl*>& viewsByToken() {
  static auto* views = new std::map<std::string, WebKitView::Impl*>();
  return *views;
}

struct WebKitView::Impl {
  WebKitView* owner = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebViewDelegate* delegate = nullptr;
  ScriptMessageHandler* handler = nullptr;
  bool loadFailed = false;
  // The engine answers searches in order but does not say which search an
  // answer is for (and may answer one more than once), so every answer goes
  // to the latest search: the last answer is always about it.
  std::function<void(bool)> findListener;
  std::string findRetryText;
  guint32 findRetryOptions = 0;
  int findsUnanswered = 0;
  static constexpr int kFindRetries = 3;
  int findRetries = 0;
  guint findRetrySource = 0;
  std::string relayWorld;
  std::string token;

  static void onTitle(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->delegate) self->delegate->titleChanged();
  }

  // The page's window features are known once the new view may be shown.
  static void onReadyToShow(WebKitWebView* view, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->delegate) return;
    WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{};
    if (properties) webkit_window_properties_get_geometry(properties, &geometry);
    WindowFeatures features;
    // The engine reports features it was not given as 0.
    if (geometry.width > 0) features.width = geometry.width;
    if (geometry.height > 0) features.height = geometry.height;
    if (geometry.x != 0 || geometry.y != 0) {
      features.x = geometry.x;
      features.y = geometry.y;
    }
    self->delegate->readyToShow(features);
  }

  void findAnswered(bool found) {
    // The engine answers every search, next and previous once, in order,
    // and says nothing of which request an answer is for: answers of
    // requests made before the latest one are stale.
    if (findsUnanswered > 0) --findsUnanswered;
    if (findsUnanswered > 0) return;
    // A new search sometimes fails at once on a busy machine although the
    // page has a match; it is asked again, a little later each time, before
    // "Not found" is said.
    if (!found && !findRetryText.empty() && findRetries < kFindRetries) {
      guint delay = 50u << findRetries++;
      findRetrySource = g_timeout_add(delay, +[](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->findRetrySource = 0;
        ++self->findsUnanswered;
        webkit_find_controller_search(webkit_web_view_get_find_controller(self->view), self->findRetryText.c_str(),
                                      self->findRetryOptions, G_MAXUINT);
        return G_SOURCE_REMOVE;
      }, this);
      return;
    }
    findRetryText.clear();
    if (auto listener = findListener) listener(found);
  }

  void cancelFindRetry() {
    if (findRetrySource) g_source_remove(findRetrySource);
    findRetrySource = 0;
    findRetries = 0;
    findRetryText.clear();
  }

  void answerMessage(const ScriptMessageSource& source, const nlohmann::json& body, JSCValue* value,
                     WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    ScriptReply answer = [pending](std::optional<nlohmann::json> result, std::optional<std::string> error) {
      pending->answer(result, error);
    };
    if (!handler) return answer(std::nullopt, "Refused");
    handler->didReceive(*owner, source, body, answer);
  }

  // Posted in the page's own world from any frame: the engine cannot say
  // which frame or origin it came from, so it carries no trusted source.
  static gboolean onPageMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->answerMessage(ScriptMessageSource{}, toJSON(value), value, reply);
    return TRUE;
  }

  // Posted by the relay, which only the top frame has: its envelope says
  // whether it is the top frame and gives that document's origin.
  static gboolean onRelayMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto envelope = toJSON(value);
    ScriptMessageSource source;
    nlohmann::json body;
    // A pop-up's page shares its opener's content manager, so this handler
    // hears both; the view's token says whose page posted.
    Impl* sender = nullptr;
    if (envelope.is_object())
      if (auto token = envelope.find("view"); token != envelope.end() && token->is_string())
        if (auto it = viewsByToken().find(token->get<std::string>()); it != viewsByToken().end()) sender = it->second;
    if (!sender) {
      self->answerMessage(ScriptMessageSource{}, nullptr, value, reply);
      return TRUE;
    }
    self = sender;
    if (envelope.is_object()) {
      source.mainFrame = envelope.value("mainFrame", false) == true;
      if (auto origin = envelope.find("origin"); origin != envelope.end() && origin->is_string())
        source.origin = origin->get<std::string>();
      body = envelope.value("body", nlohmann::json());
    }
    self->answerMessage(source, body, value, reply);
    return TRUE;
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->delegate) return FALSE;
    PolicyDecision verdict = PolicyDecision::allow;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      verdict = self->delegate->decideNavigation(navigationAction(action));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
      NavigationResponse answer;
      answer.url = text(webkit_uri_response_get_uri(response));
      answer.mainFrame = webkit_response_policy_decision_is_main_frame_main_resource(responseDecision);
      answer.status = static_cast<int>(webkit_uri_response_get_status_code(response));
      SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
      answer.isHTTP = headers != nullptr;
      if (headers)
        if (const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition"))
          answer.contentDisposition = disposition;
      answer.canShowMIMEType = webkit_response_policy_decision_is_mime_type_supported(responseDecision);
      verdict = self->delegate->decideResponse(answer);
    } else {
      // New windows are decided when the engine asks for the window ("create").
      return FALSE;
    }
    switch (verdict) {
      case PolicyDecision::allow: webkit_policy_decision_use(decision); break;
      case PolicyDecision::cancel: webkit_policy_decision_ignore(decision); break;
      case PolicyDecision::download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
  }

  static NavigationAction navigationAction(WebKitNavigationAction* action) {
    NavigationAction out;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (request) {
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri && *uri) out.url = uri;
    }
    // The engine does not tell this side which frame a navigation targets.
    out.target = TargetFrame::unknown;
    out.linkActivated = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    out.newWindowModifier = (webkit_navigation_action_get_modifiers(action) & GDK_CONTROL_MASK) != 0;
    return out;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->delegate) return nullptr;
    auto* made = dynamic_cast<WebKitView*>(self->delegate->createWebView(navigationAction(action), {}));
    return made ? made->widget() : nullptr;
  }

  // The relay's world in this view's page learns the view's token.
  void tellToken() {
    if (relayWorld.empty()) return;
    std::string script = "window.__veltraneViewToken && window.__veltraneViewToken(\"" + token + "\"); undefined";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), relayWorld.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) self->tellToken();
    if (event == WEBKIT_LOAD_STARTED) self->loadFailed = false;
    if (!self->delegate) return;
    if (event == WEBKIT_LOAD_COMMITTED) self->delegate->didCommit();
    // A failed load also ends with "finished"; only a load that did not fail finishes.
    if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed) self->delegate->didFinish();
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->loadFailed = true;
    if (!self->delegate) return TRUE;
    LoadError failure;
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
      failure.kind = LoadError::Kind::cancelled;
    else if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      failure.kind = LoadError::Kind::interruptedByPolicy;
    failure.failingURL = text(failingURI);
    failure.message = error ? error->message : "";
    self->delegate->didFail(failure);
    // The offline cover stands in for the engine's own error page.
    return TRUE;
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->delegate) self->delegate->webProcessTerminated();
  }

  static void onClose(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->delegate) self->delegate->webViewDidClose();
  }

  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto kind = webkit_script_dialog_get_dialog_type(dialog);
    if (!self->delegate || kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    // Held by whichever answer comes; closed by it.
    std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog), webkit_script_dialog_unref);
    std::string message = webkit_script_dialog_get_message(dialog);
    auto finish = [held] { webkit_script_dialog_close(held.get()); };
    if (kind == WEBKIT_SCRIPT_DIALOG_ALERT) {
      self->delegate->runAlert(message, finish);
    } else if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
      self->delegate->runConfirm(message, [dialog, finish](bool ok) {
        webkit_script_dialog_confirm_set_confirmed(dialog, ok);
        finish();
      });
    } else {
      const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
      self->delegate->runPrompt(message, initial ? initial : "", [dialog, finish](std::optional<std::string> text) {
        // No text set answers the page's prompt with null.
        if (text) webkit_script_dialog_prompt_set_text(dialog, text->c_str());
        finish();
      });
    }
    return TRUE;
  }

  // True ends the page's request without the engine's print dialog.
  static gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    return self->delegate && !self->delegate->mayPrintForPage();
  }

  static gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || !self->delegate) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    // The request comes from the page the view shows; frames of other
    // origins need the page's own permission for the camera first.
    std::string origin;
    if (const char* uri = webkit_web_view_get_uri(view)) {
      g_autoptr(WebKitSecurityOrigin) security = webkit_security_origin_new_for_uri(uri);
      const char* protocol = webkit_security_origin_get_protocol(security);
      const char* host = webkit_security_origin_get_host(security);
      guint16 port = webkit_security_origin_get_port(security);
      origin = std::string(protocol ? protocol : "") + "://" + (host ? host : "");
      if (port != 0) origin += ":" + std::to_string(port);
    }
    if (self->delegate->decideMediaCapture(origin))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }
};

WebKitView::WebKitView(const WebViewConfiguration& configuration) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->handler = configuration.handler;
  auto* content = webkit_user_content_manager_new();
  impl_->content = content;

  g_autoptr(WebKitUserScript) page =
      webkit_user_script_new(configuration.pageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  if (!configuration.relayScript.empty()) {
    impl_->relayWorld = configuration.relayWorld;
    g_autofree char* token = g_uuid_string_random();
    impl_->token = token;
    viewsByToken()[impl_->token] = impl_.get();
    std::string stamp = viewTokenScript(configuration.relayHandlerName);
    g_autoptr(WebKitUserScript) stamping = webkit_user_script_new_for_world(
        stamp.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        configuration.relayWorld.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, stamping);
    g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
        configuration.relayScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, configuration.relayWorld.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
  }

  webkit_user_content_manager_register_script_message_handler_with_reply(content, configuration.pageHandlerName.c_str(),
                                                                        nullptr);
  std::string pageSignal = "script-message-with-reply-received::" + configuration.pageHandlerName;
  g_signal_connect(content, pageSignal.c_str(), G_CALLBACK(&Impl::onPageMessage), impl_.get());
  if (!configuration.relayHandlerName.empty()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, configuration.relayHandlerName.c_str(), configuration.relayWorld.c_str());
    std::string relaySignal = "script-message-with-reply-received::" + configuration.relayHandlerName;
    g_signal_connect(content, relaySignal.c_str(), G_CALLBACK(&Impl::onRelayMessage), impl_.get());
  }

  g_autoptr(WebKitSettings) settings = webkit_settings_new();
  webkit_settings_set_user_agent(
      settings, withApplicationName(webkit_settings_get_user_agent(settings), configuration.applicationNameForUserAgent)
                    .c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);

  auto* related = dynamic_cast<WebKitView*>(configuration.relatedTo);
  GtkWidget* widget =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings,
                                        "related-view", related->impl_->view, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings,
                                        "web-context", persistentContext(), nullptr));
  impl_->view = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));

  g_signal_connect(widget, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), impl_.get());
  g_signal_connect(widget, "create", G_CALLBACK(&Impl::onCreate), impl_.get());
  g_signal_connect(widget, "load-changed", G_CALLBACK(&Impl::onLoadChanged), impl_.get());
  g_signal_connect(widget, "load-failed", G_CALLBACK(&Impl::onLoadFailed), impl_.get());
  g_signal_connect(widget, "web-process-terminated", G_CALLBACK(&Impl::onTerminated), impl_.get());
  g_signal_connect(widget, "close", G_CALLBACK(&Impl::onClose), impl_.get());
  g_signal_connect(widget, "script-dialog", G_CALLBACK(&Impl::onScriptDialog), impl_.get());
  g_signal_connect(widget, "permission-request", G_CALLBACK(&Impl::onPermission), impl_.get());
  g_signal_connect(widget, "print", G_CALLBACK(&Impl::onPrint), impl_.get());
  g_signal_connect(widget, "notify::title", G_CALLBACK(&Impl::onTitle), impl_.get());
  g_signal_connect(widget, "ready-to-show", G_CALLBACK(&Impl::onReadyToShow), impl_.get());
  g_object_set_data(G_OBJECT(widget), "veltrane-view", this);
  if (!spelling().told) g_signal_connect(widget, "draw", G_CALLBACK(&onFirstDraw), nullptr);
  WebKitFindController* finder = webkit_web_view_get_find_controller(impl_->view);
  g_signal_connect(finder, "found-text", G_CALLBACK(+[](WebKitFindController*, guint, gpointer data) {
    static_cast<Impl*>(data)->findAnswered(true);
  }), impl_.get());
  g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(+[](WebKitFindController*, gpointer data) {
    static_cast<Impl*>(data)->findAnswered(false);
  }), impl_.get());
}

WebKitView::~WebKitView() {
  impl_->cancelFindRetry();
  if (!impl_->token.empty()) viewsByToken().erase(impl_->token);
  g_object_set_data(G_OBJECT(impl_->view), "veltrane-view", nullptr);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(impl_->view), impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  gtk_widget_destroy(GTK_WIDGET(impl_->view));
  g_object_unref(impl_->view);
  g_object_unref(impl_->content);
}

// Beside the engine's other website data: its own folder when it names one,
// else the one it uses by default, the program's folder in the user's data.
void WebKitView::setSpellChecking(bool on) {
  auto& state = spelling();
  state.wanted = on;
  if (state.told) checkSpelling(persistentContext(), on);
}

bool WebKitView::spellChecking() {
  auto& state = spelling();
  return state.told ? webkit_web_context_get_spell_checking_enabled(persistentContext()) : state.wanted;
}

std::string WebKitView::cookieFile() { return cookieFileOf(persistentContext()); }

void WebKitView::useDataFolders(const std::filesystem::path& data, const std::filesystem::path& cache) {
  dataFolders() = DataFolders{data, cache};
  // Made now, before the application's loop runs: the cookie file's folder
  // and mode are set up here, not in a turn of the loop.
  persistentContext();
}

bool WebKitView::allowCertificate(const std::filesystem::path& pemFile, const std::string& host) {
  GObjectPtr<GTlsCertificate> certificate =
      GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(pemFile.c_str(), nullptr));
  if (!certificate) return false;
  webkit_web_context_allow_tls_certificate_for_host(persistentContext(), certificate.get(), host.c_str());
  return true;
}

bool WebKitView::adoptEarlierData(const std::filesystem::path& earlier, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only a real folder of the engine's (its cookie file in it), and only
  // while the new one does not exist: once moved, or begun afresh, the new
  // one is never replaced.
  if (fs::symlink_status(earlier, ec).type() != fs::file_type::directory) return false;
  if (fs::symlink_status(earlier / "cookies.sqlite", ec).type() != fs::file_type::regular) return false;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) return false;
  if (!makeFolders(folder.parent_path(), 0700)) return false;
  // On a file system that ignores case the two names may be one folder.
  if (fs::equivalent(earlier, folder.parent_path(), ec)) {
    log::error("Veltrane left the web engine's earlier data in " + earlier.string() + ", which is the folder " +
               folder.parent_path().string() + " itself; it starts with new data.");
    return false;
  }
  if (::rename(earlier.c_str(), folder.c_str()) != 0) {
    log::error("Veltrane could not move the web engine's data from " + earlier.string() + " to " + folder.string() +
               ": " + std::strerror(errno) + "; it starts with new data and leaves the old in place.");
    return false;
  }
  log::info("Veltrane moved the web engine's data from " + earlier.string() + " to " + folder.string() + ".");
  return true;
}

GtkWidget* WebKitView::widget() const { return GTK_WIDGET(impl_->view); }

void WebKitView::setDelegate(WebViewDelegate* delegate) { impl_->delegate = delegate; }

std::optional<std::string> WebKitView::url() const { return text(webkit_web_view_get_uri(impl_->view)); }

// The engine keeps its own time limits for a load; there is no per-request one to set.
void WebKitView::load(const std::string& url, std::chrono::seconds) { webkit_web_view_load_uri(impl_->view, url.c_str()); }

void WebKitView::reload() { webkit_web_view_reload(impl_->view); }
bool WebKitView::canGoBack() const { return webkit_web_view_can_go_back(impl_->view); }
bool WebKitView::canGoForward() const { return webkit_web_view_can_go_forward(impl_->view); }
void WebKitView::goBack() { webkit_web_view_go_back(impl_->view); }
void WebKitView::goForward() { webkit_web_view_go_forward(impl_->view); }
double WebKitView::zoom() const { return webkit_web_view_get_zoom_level(impl_->view); }
void WebKitView::setZoom(double zoom) { webkit_web_view_set_zoom_level(impl_->view, zoom); }

void WebKitView::evaluate(const std::string& script, const std::string& world) {
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), worldName(world),
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebKitView::callAsyncFunction(const std::string& body, const nlohmann::json& arguments, const std::string& world,
                                   std::function<void(ScriptResult)> done) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : arguments.items())
    g_variant_builder_add(&builder, "{sv}", key.c_str(),
                          g_variant_new_string(value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str()));
  auto* callback = new std::function<void(ScriptResult)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&builder), worldName(world),
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(ScriptResult)>> callback(static_cast<std::function<void(ScriptResult)>*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        ScriptResult outcome;
        if (value) {
          outcome.ok = true;
          outcome.value = toJSON(value);
        } else {
          outcome.error = error ? error->message : "the script failed";
        }
        (*callback)(std::move(outcome));
      },
      callback);
}

void WebKitView::setRevealed(bool revealed) { gtk_widget_set_opacity(widget(), revealed ? 1.0 : 0.0); }

void WebKitView::setUnderPageColor(unsigned rgb) {
  GdkRGBA color{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(impl_->view, &color);
}

bool WebKitView::capturesCameraOrMicrophone() const {
  return webkit_web_view_get_camera_capture_state(impl_->view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE ||
         webkit_web_view_get_microphone_capture_state(impl_->view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE;
}

void WebKitView::print() {
  g_autoptr(WebKitPrintOperation) operation = webkit_print_operation_new(impl_->view);
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget());
  webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr);
}

std::optional<std::string> WebKitView::title() const {
  const char* title = webkit_web_view_get_title(impl_->view);
  if (!title || !*title) return std::nullopt;
  return std::string(title);
}

bool WebKitView::hasShownPage() const {
  return webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(impl_->view)) != nullptr;
}

void WebKitView::stopLoading() { webkit_web_view_stop_loading(impl_->view); }

void WebKitView::find(const std::string& text, bool backwards, std::function<void(bool found)> done) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(impl_->view);
  impl_->findListener = nullptr;
  impl_->cancelFindRetry();
  if (text.empty()) {
    // Whether the engine still answers a search it was told to finish is
    // not said; counting starts afresh rather than waiting for an answer
    // that may never come.
    impl_->findsUnanswered = 0;
    webkit_find_controller_search_finish(finder);
    if (done) done(false);
    return;
  }
  impl_->findListener = std::move(done);
  const char* current = webkit_find_controller_get_search_text(finder);
  // The same text again moves to the next or previous match; a new text
  // starts a search of its own.
  if (current && text == current) {
    ++impl_->findsUnanswered;
    if (backwards)
      webkit_find_controller_search_previous(finder);
    else
      webkit_find_controller_search_next(finder);
    return;
  }
  guint32 options = WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;
  if (backwards) options |= WEBKIT_FIND_OPTIONS_BACKWARDS;
  impl_->findRetryText = text;
  impl_->findRetryOptions = options;
  ++impl_->findsUnanswered;
  // A new text starts from a finished search: the engine otherwise at times
  // answers a new text from the state of an old one that failed.
  webkit_find_controller_search_finish(finder);
  webkit_find_controller_search(finder, text.c_str(), options, G_MAXUINT);
}

void WebKitView::editingCommand(const std::string& command) {
  webkit_web_view_execute_editing_command(impl_->view, command.c_str());
}

namespace {

// One download from its start to its end; it keeps the engine's object alive.
struct DownloadRun {
  std::uint64_t id = 0;
  GObjectPtr<WebKitDownload> download;  // held until the download ends
  bool failed = false;
};

DownloadDelegate*& downloadDelegate() {
  static DownloadDelegate* delegate = nullptr;
  return delegate;
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* run = static_cast<DownloadRun*>(data);
  DownloadDelegate* delegate = downloadDelegate();
  if (!delegate) return FALSE;
  DownloadInfo info;
  info.id = run->id;
  info.suggestedName = suggested ? suggested : "";
  if (WebKitURIRequest* request = webkit_download_get_request(download))
    if (const char* uri = webkit_uri_request_get_uri(request)) info.sourceURL = uri;
  if (WebKitWebView* view = webkit_download_get_web_view(download))
    info.view = static_cast<WebKitView*>(g_object_get_data(G_OBJECT(view), "veltrane-view"));
  delegate->decideDestination(info, [held = GObjectPtr<WebKitDownload>::ref(download)](std::optional<std::string> path) {
    if (path) {
      // The file was made for this download (so no other one can take its
      // name); the engine writes into it.
      webkit_download_set_allow_overwrite(held.get(), TRUE);
      webkit_download_set_destination(held.get(), path->c_str());
    } else {
      webkit_download_cancel(held.get());
    }
  });
  return TRUE;
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  static std::uint64_t nextId = 1;
  auto* run = new DownloadRun{nextId++, GObjectPtr<WebKitDownload>::ref(download)};
  g_signal_connect(download, "decide-destination", G_CALLBACK(&onDecideDestination), run);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
    auto* run = static_cast<DownloadRun*>(data);
    run->failed = true;
    bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
    if (auto* delegate = downloadDelegate()) delegate->didFail(run->id, cancelled, error ? error->message : "");
  }), run);
  // A failed download also ends with "finished".
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
    auto* run = static_cast<DownloadRun*>(data);
    if (!run->failed)
      if (auto* delegate = downloadDelegate()) delegate->didFinish(run->id);
    g_signal_handlers_disconnect_by_data(download, run);
    delete run;
  }), run);
}

}  // namespace

void WebKitView::setDownloadDelegate(DownloadDelegate* delegate) {
  static bool connected = false;
  downloadDelegate() = delegate;
  if (connected) return;
  connected = true;
  g_signal_connect(persistentContext(), "download-started", G_CALLBACK(&onDownloadStarted), nullptr);
}

void WebKitView::startDownload(const std::string& url) {
  // The engine keeps the download going; the reference returned is not needed.
  GObjectPtr<WebKitDownload>::adopt(webkit_web_view_download_uri(impl_->view, url.c_str()));
}

}  // namespace veltrane::platform::linux_gtk
