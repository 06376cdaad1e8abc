#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/web_window.h"

typedef struct _GtkWidget GtkWidget;

namespace veltrane::platform::linux_gtk {

// A WebKitGTK web view made from the site's recipe: the bridge scripts, the
// two handlers (the page's, which every frame sees, and the relay's, which
// only the relay in the top frame's isolated world can reach), the user
// agent and the preferences. Its engine signals become delegate calls.
class WebKitView final : public WebView {
 public:
  explicit WebKitView(const WebViewConfiguration& configuration);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  GtkWidget* widget() const;
  // Where the site's cookies are kept between runs; empty when they are not.
  static std::string cookieFile();
  // The folders every view keeps the site's data (cookies, storage) and the
  // engine's cache in; once, before the first view, outside the main loop
  // (the cookie file is made here). Without it, the engine's default ones.
  static void useDataFolders(const std::filesystem::path& data, const std::filesystem::path& cache);
  // Every view accepts the certificate in the PEM file `pemFile` from
  // `host`, beside those the system trusts (a benchmark's stand-in server
  // with a certificate made for the run). After `useDataFolders`. Whether
  // the file held a certificate.
  static bool allowCertificate(const std::filesystem::path& pemFile, const std::string& host);
  // Moves the data an earlier run kept in `earlier` (the engine's default
  // folder, named after the program's file) to `folder`, keeping it whole:
  // only when `earlier` is a folder with the engine's cookie file and
  // `folder` does not exist yet. Whether it moved.
  static bool adoptEarlierData(const std::filesystem::path& earlier, const std::filesystem::path& folder);

  void setDelegate(WebViewDelegate* delegate) override;
  std::optional<std::string> url() const override;
  void load(const std::string& url, std::chrono::seconds timeout) override;
  void reload() override;
  bool canGoBack() const override;
  bool canGoForward() const override;
  void goBack() override;
  void goForward() override;
  double zoom() const override;
  void setZoom(double zoom) override;
  void evaluate(const std::string& script, const std::string& world) override;
  void callAsyncFunction(const std::string& body, const nlohmann::json& arguments, const std::string& world,
                         std::function<void(ScriptResult)> done) override;
  void setRevealed(bool revealed) override;
  void setUnderPageColor(unsigned rgb) override;
  bool capturesCameraOrMicrophone() const override;
  void startDownload(const std::string& url) override;
  void print() override;
  std::optional<std::string> title() const override;
  bool hasShownPage() const override;
  void stopLoading() override;
  void find(const std::string& text, bool backwards, std::function<void(bool found)> done) override;
  void editingCommand(const std::string& command) override;

  // Where the downloads of every view go; none leaves them to the engine.
  static void setDownloadDelegate(DownloadDelegate* delegate);
  // Spelling checked while typing in every view, in the languages of the
  // person's locale; on from the start.
  static void setSpellChecking(bool on);
  static bool spellChecking();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::platform::linux_gtk
