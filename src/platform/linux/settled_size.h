#pragma once

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace veltrane::platform::linux_gtk {

// Tells which sizes of a window are the person's to keep. A size is taken
// once the window has stayed so for half a second (the person has stopped
// resizing), and handed to `keep` when it is the person's.
//
// A size the window asks for that the window manager may not grant as
// asked (a restored size cut down to fit the screen's work area: one saved
// on a bigger or differently scaled screen) is not the person's, nor is the
// window manager's answer to it: the size the window settles at first after
// asking, up to the size asked (less what the title bar and panels take).
// That size again (the window only moved) is still the answer; any other
// size after it is the person's, whatever it is. A window shown at the size
// asked may get no configure event at all: its showing starts the same wait,
// so that the answer is taken then and the person's first resize is theirs.
class SettledSize {
 public:
  // `watching` says whether a change counts now at all (a full-screen
  // window's does not); `keep` gets the person's settled size.
  SettledSize(GtkWidget* window, std::function<bool()> watching, std::function<void(int width, int height)> keep);
  ~SettledSize();
  SettledSize(const SettledSize&) = delete;
  SettledSize& operator=(const SettledSize&) = delete;

  // The window asks the window manager for this size: the next size it
  // settles at is the answer.
  void ask(int width, int height);
  // Whether a change waits to settle.
  bool settling() const { return source_ != 0; }
  // Takes a change that waits at once (the window is about to close).
  void settleNow();

 private:
  static int onMap(GtkWidget*, void*, void* self);
  static int onConfigure(GtkWidget*, void*, void* self);
  void changed();
  void settled();
  // Whether `width`×`height`, a settled size, is the answer to the request.
  bool isAnswer(int width, int height);

  GtkWidget* window_;
  std::function<bool()> watching_;
  std::function<void(int, int)> keep_;
  unsigned source_ = 0;
  struct {
    bool pending = false;
    int width = 0, height = 0;  // asked
    bool answered = false;
    int grantedWidth = 0, grantedHeight = 0;
  } asked_;
};

}  // namespace veltrane::platform::linux_gtk
