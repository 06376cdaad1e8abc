#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDisplay GdkDisplay;

#include "platform/defaults.h"
#include "platform/web_window.h"

namespace veltrane::platform::linux_gtk {

// A GtkWindow holding a WebKitGTK view under an overlay that carries the
// offline cover.
class GtkWebWindow final : public WebWindow {
 public:
  // `defaults` (may be none) keeps the size of windows given an autosave name.
  GtkWebWindow(const WebViewConfiguration& configuration, Size contentSize, Size minimumSize,
               Defaults* defaults = nullptr);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  WebView& webView() override;
  void setDelegate(WebWindowDelegate* delegate) override;
  void setTitle(const std::string& title) override;
  void present() override;
  void orderFront() override;
  void orderOut() override;
  bool isVisible() const override;
  bool isActive() const override;
  bool isFullScreen() const override;
  void toggleFullScreen() override;
  void center() override;
  void setFrameAutosaveName(const std::string& name) override;
  void setTheme(bool dark, unsigned backgroundRGB) override;
  void followDesktopStyle() override;
  void setShowsMenuBar(bool shows) override;
  void showOfflineCover(std::function<void()> onRetry) override;
  void hideOfflineCover() override;
  bool offlineCoverShown() const override;
  void setDragStripHidden(bool hidden) override;
  void setDragStrip(const DragStripShape& shape) override;
  void performClose() override;
  void close() override;
  void miniaturize() override;
  void toggleMaximized() override;
  Size size() const override;
  void resize(Size size) override;
  void moveTo(double x, double y) override;
  std::optional<ScreenArea> firstScreen() const override;
  std::optional<ScreenArea> visibleScreenArea() const override;
  void setAspect(std::optional<double> ratio, double extraHeight) override;
  void showFindBar() override;
  bool findBarShown() const override;
  void findAgain(bool backwards) override;
  void showDownloadNotice(const DownloadNoticeContent& content, DownloadNoticeDelegate* delegate) override;
  void hideDownloadNotice() override;
  bool downloadNoticeShown() const override;

  // For tests: whether the strip's input shape takes a point of the content
  // (y down from its top); the find bar's and the notice's widgets.
  bool dragStripCatches(double x, double y) const;
  GtkWidget* gtkWindow() const;
  GtkWidget* findField() const;
  bool findNotFoundShown() const;
  GtkWidget* downloadNotice() const;
  void runPanel(PanelKind kind, const std::string& message, const std::string& defaultText,
                std::function<void(bool ok, std::string text)> done) override;

  // A kept frame: "<width>x<height>", then on X11 the position as
  // "+<x>+<y>" (either may be negative).
  struct SavedFrame {
    int width = 0, height = 0;
    bool position = false;
    int x = 0, y = 0;
  };
  static std::optional<SavedFrame> parseSavedFrame(const std::string& text);

  struct Impl;

 private:
  static bool showsOnAScreen(GdkDisplay* display, const SavedFrame& frame);
  std::unique_ptr<Impl> impl_;
};

// Initialises GTK once where no GtkApplication has (test binaries); false
// when there is no display.
bool initializeToolkit();

class GtkWebWindowFactory final : public WebWindowFactory {
 public:
  explicit GtkWebWindowFactory(Defaults* defaults = nullptr) : defaults_(defaults) {}
  std::unique_ptr<WebWindow> makeWindow(const WebViewConfiguration& configuration, Size contentSize,
                                        Size minimumSize) override;
  void setDownloadDelegate(DownloadDelegate* delegate) override;
  void setSpellChecking(bool on) override;
  bool spellChecking() const override;

 private:
  Defaults* defaults_;
};

}  // namespace veltrane::platform::linux_gtk
