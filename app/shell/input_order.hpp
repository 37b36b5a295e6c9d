#pragma once
// One order for all the input the window hands the page: keys, clicks, pointer motion, scrolling, and
// the window's resizes.
//
// WebKitGTK takes keys, pointer events and scrolls on ways of their own, each keeping its own order
// and none waiting for the others: when the page is busy (charting a motor on a loaded machine) a click
// reached it before the keys typed just before it, and a key (Esc) before the click given before it,
// so the motor got a number or a command the user did not give. An input method that holds a key and
// answers later (IBus answers every key over D-Bus) let a click overtake the digits typed before it.
//
// The contract: the window hands the view one input event at a time, in the order the user gave them. A
// key press or release, a button press or release, a pointer motion or crossing, a touch, a scroll or a
// resize of the window goes on only once the page has taken what was handed before it; until then it
// waits in the window, and everything after it waits behind it. Keys and scrolls alone pass what is
// still to be taken of scrolls and of key releases: where the page is scrolled changes nothing a key
// does, a release changes nothing a scroll or the next key does, and the engine keeps keys in their own
// order and merges scrolls as it likes; a click, a motion, a touch or a resize waits for them too. Each
// waiting event has one stage (Stage below). Keys enter the order as the display gives them, before GTK
// and its input method see them; the other events as the view gets them. Each wait ends on evidence:
// - A key is delivered to GTK as the display gave it, and its input methods answer within the delivery.
//   IBus takes keys before any widget and, asked to (kAnswering), answers while the delivery lasts: it
//   took the key (what its engine made of it, a composition or a text, went to the engine during the
//   delivery), or it handed it back, and the key goes on to the view. There the engine asks the view's
//   own input method (IBus's, with GTK's behind it, or GTK's alone), which answers within the call: it
//   took the key and made nothing (the engine sends the page nothing of it), took it and made a text or a
//   composition, or let it through. While an input method has not answered, everything else waits in the
//   window, however long: no click can go ahead of a digit the input method still holds, and no key lands
//   in another field or button than the one it was typed into. After kShowWaitingMs of input waiting in
//   the window, the window shows that it waits with a busy pointer over the view, until nothing waits.
//   A key typed into a field that wants a number (as the engine tells the view's input method) goes past
//   IBus, marked as a key it handed back: the field gets the digits as typed, whatever the engine's mode
//   (mozc in hiragana would compose full-width digits, which a number field shows but cannot read).
// - A key an input method took and made nothing of: nothing of it reaches the page, so its wait ends as
//   soon as the input method has answered.
// - Every event the view takes, and every key IBus took and made something of: a call the window makes
//   into the page's main thread right after handing it has come back (the engine runs it after the event,
//   on the same connection, in a script world of the window's own that the page's code neither sees nor
//   depends on). This call has no bound in time: it lasts only while the page's main thread does not run
//   at all, when no input could reach the page anyway. For a pointer event, a touch, a crossing and a key
//   IBus took, that is all.
// - A key the view got otherwise: also its keydown for a press, its keyup for a release (the engine's own
//   queue of keys may still hold it when the call comes; then the key waits for it, up to kInputMethodMs).
// - A key no input method answered for (one that answers later, or never) that did not reach the page
//   though the view had the window's focus: the wait goes on until the key comes again from the display
//   (handed on: it goes to GTK at once, ahead of everything waiting, and waits as a key again), or until
//   the page sees what the input method made of it, or for kInputMethodMs after the call came back. That
//   bound is for such an input method only. A key that goes elsewhere (a menu's or a dialog's grab) is
//   nothing the page can take: it does not wait.
// - Scrolls: the page has seen a wheel event since the window's call for them came (the call goes after
//   the scrolls it asks for), or the engine has handed the last back (the page did not handle it), or
//   the page has drawn kWheelFrames frames since the call came, or kWheelMs have passed on the page's
//   clock (a page that draws no frames, hidden). The call goes as soon as something other than a key or
//   a scroll waits behind the scrolls, and otherwise once no scroll has come for kScrollPauseMs: never one
//   for each step of a flick, since each call is work for the page's main thread that the engine's own
//   path does not have. One call is out for a run of scrolls at a time; scrolls handed while it is out
//   are asked for again once it has come back.
// - A resize (a configure of the window): the window has laid the view out at the new size, and the
//   call comes back once the page has that size, or after kResizeFrames frames or kResizeMs on the page's
//   clock. So a click is aimed at the layout the user saw when giving it.
// A wait ends at once as well when the page's process ends or a page is loaded anew: the input still
// waiting then was meant for the page that went and is dropped (a resize still waiting goes to the
// window, which must know its size). No wait but an answering input method's is longer than the page's
// main thread takes to get to the window's call plus the longest of the bounds above. An answering input
// method's has no bound in time (a stopped IBus holds its key, and all input behind it, for as long as it
// is stopped, with the busy pointer shown): it ends when IBus answers, or when its daemon ends, and the key
// then goes to the view.
//
// What waits is merged as the engine merges it: motions that wait one right behind the other are merged
// into the last; resizes right behind each other go together. Auto-repeated presses of a held key that
// still wait when the key is let go are dropped, so that a field stops changing when the user lets go (or
// the view loses the focus). A double or triple press that GDK adds right behind a press is handed on
// only when that press went to the view as it came (the engine then leaves the press to it); behind a
// press that waited it is dropped, since the engine counts the clicks itself.
//
// Never do: hold an event the engine hands back to GTK itself (a key or a scroll the page did not handle
// goes back to the window as the same event; holding it would send the next one astray), nor a key an
// input method hands on (it is the one the order waits for), nor drop a resize (GTK counts the window's
// configures; one it never sees leaves the window frozen), nor hand anything on while a key is in its
// delivery (the input method runs the main loop while it answers, and what comes then must wait).
//
// What the order rests on that no API promises, each tried by tests/window/test_engine_behaviours.py
// (which names the behaviour when an update of GTK, WebKitGTK, IBus or mozc changes it) or by the
// input-order cases it names:
// 1. GDK hands every event of the display to the one handler the window sets, before GTK and before any
//    key snooper of an input method.
// 2. IBus's GTK module (ibus-gtk3 1.5.27), with IBUS_ENABLE_SYNC_MODE=2, answers a key within the
//    delivery of the key it was given: it sets its handled bit (1 << 24) in that event's state when its
//    engine took the key and its ignored bit (1 << 25) when it handed it back, and meanwhile runs the
//    default main context (GDK's events and the page's answers are dispatched within the delivery). A key
//    whose state has the ignored bit already goes past IBus.
// 3. A key IBus hands back reaches the view within the same delivery; one its engine took never does.
// 4. What IBus's engine makes of a key it takes (a composition, a commit) reaches the page before a call
//    the window makes after the key's delivery.
// 5. The engine asks the view's input method about each key the view gets, within the key's delivery,
//    through the class of GtkIMMulticontext (filter_keypress, with the same event), after giving it the
//    view's window (set_client_window); GTK's own input method answers within that call, and emits what
//    it makes (commit, preedit-*) within it. The engine sends the page a keydown (key "Unidentified" for a
//    composition) for every press the view gets unless its input method took it and made nothing, and a
//    keyup for every release; a listener on the page's window in the capture phase sees them first.
// 6. The engine runs the window's call after every event handed to the view before it (keys apart, which
//    its own queue may still hold), on the page's main thread (the input-order cases).
// 7. The engine hands a scroll the page did not handle back to GTK as the same event (same type and time)
//    within its delivery, or makes no wheel event of it at all (over an open list's menu, during a
//    composition, merged): the scrolls' bounds in frames and milliseconds end such a wait (the flicks and
//    the list's wheel step of the input-order cases).
// 8. A <select> list opens as a menu with a grab of its own once the page has taken the click, and keys
//    go to that grab until the list closes; the window's focus and grab say where a key goes.
// 9. GTK lays the window out at a new size in the frame after its configure ("after-paint"; the click
//    before a resize).
// 10. A page loaded anew or a page process that ends is told by "load-changed" (committed) and
//    "web-process-terminated" before anything of the new page is handed input (test_page_process.py).
// 11. The engine tells the view's input method that a number field wants a number (its "input-purpose"
//    is GTK_INPUT_PURPOSE_NUMBER).
#include <deque>
#include <gtk/gtk.h>
#include <set>
#include <utility>
#include <webkit2/webkit2.h>

namespace pelmora::shell {

class InputOrder {
 public:
  InputOrder() = default;
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // Asks IBus's GTK module to answer each key within its delivery (kAnswering), unless the environment
  // already says how it is to answer: in the process's environment, so before GTK starts any thread.
  static void ask_input_methods_to_answer();
  // Puts the window's script into `content`, the view's content manager, and watches the view's input and
  // its pages. Before the view loads its first page or gets the focus.
  void attach(WebKitWebView* view, WebKitUserContentManager* content);
  // Orders the keys the display gives `window`, the view's toplevel, and its resizes, with the view's
  // input. Once the view is in it. The order then handles every event of the display first (GDK's one
  // event handler) and hands GTK the rest as they come.
  void attach_window(GtkWidget* window);
  // Another's look at every event of the display as it comes, before the order's (the tests' probe).
  static void watch_display(void (*watcher)(GdkEvent*)) { display_watcher_ = watcher; }
  // Another's look at each key the order delivers, once its delivery is over: what its input method
  // answered, whether the view got it, and what it waits for ("call", "keydown", "keyup", "made" or
  // "nothing"; the tests' probe).
  enum class Answer { None, Took, HandedBack };
  using KeyWatcher = void (*)(const GdkEvent*, Answer, bool view_got_it, const char* waits_for);
  static void watch_keys(KeyWatcher watcher) { key_watcher_ = watcher; }
  // Another's look at the window showing, or no longer showing, that input waits (the tests' probe).
  static void watch_shown_waiting(void (*watcher)(bool shown)) { shown_waiting_watcher_ = watcher; }

  // The order attached to `view`, if any.
  static InputOrder* of(WebKitWebView* view);
  // The longest an event has waited in the window since the last call, in microseconds.
  gint64 take_longest_wait_us() { return std::exchange(longest_wait_us_, 0); }

  // The value of IBUS_ENABLE_SYNC_MODE the window sets for itself: IBus's GTK module then answers each key
  // within its delivery while the main loop goes on ("hybrid"). A value the environment gives is kept.
  static constexpr const char* kAnswering = "2";
  // The bounds of the waits (see the contract): how long an input method that does not answer may keep a
  // key it makes nothing of (the window's clock); how many frames and milliseconds a scroll and a resize
  // may wait on the page's clock once the window's call has come to the page.
  static constexpr guint kInputMethodMs = 2000;
  // The pause after which scrolls that nothing waits behind are asked for: longer than the gap between the
  // steps of a flick or of a smooth scroll, short enough that the pointer moved after scrolling seldom
  // finds them still to be taken.
  static constexpr guint kScrollPauseMs = 50;
  static constexpr int kWheelFrames = 2;
  static constexpr int kWheelMs = 100;
  static constexpr int kResizeFrames = 10;
  static constexpr int kResizeMs = 500;
  // How long input may wait in the window before the window shows that it waits: longer than a busy page
  // usually takes to catch up, short enough that a user who clicked sees why nothing happens yet.
  static constexpr guint kShowWaitingMs = 400;

 private:
  // What the window handed GTK: enough of each event to know it again when the engine (or an input
  // method) hands it back to GTK.
  struct Handed {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    bool operator==(const Handed&) const = default;
  };
  enum class Kind { Press, Release, Scroll, Pointer, Resize };
  // Where an event is on its way to the page.
  enum class Stage {
    Waiting,        // in the window, behind what the page has not taken yet
    AtInputMethod,  // a key in its delivery: its input method has it and has not answered
    Held,           // a key the page has not seen though the call came back: an input method that
                    // gave no answer holds it, or the engine's own queue of keys (kInputMethodMs)
    LayingOut,      // a resize handed to the window, which lays the view out in its next frame
    Scrolled,       // a run of scrolls handed on, whose call goes once they pause or something waits
    Asked,          // handed on; the page is asked whether it has taken it (`proof`)
  };
  // What the page's answer must show (see the contract); None: nothing, the event is taken.
  enum class Proof { None, Call, KeyDown, KeyUp, Made, Wheel, Size };
  struct Entry {
    guint64 id;
    Kind kind;
    Stage stage = Stage::Waiting;
    GdkEvent* event = nullptr;  // an owned copy, while it waits
    Handed handed{};
    gint64 since = 0;     // when it came (monotonic µs)
    bool repeat = false;  // an auto-repeated press of a key held down
    Proof proof = Proof::Call;
    double mark = 0;     // the count the page's answer must pass
    guint64 asked = 0;   // the call out for it; an answer to an older one is stale
    guint timer = 0;     // a held key's bound; for scrolls, the pause after which they are asked for
    // A run of scrolls (`handed` is its last): how many were handed, and whether one was handed after its
    // call went.
    guint64 scrolls = 0;
    bool scrolled_since_asked = false;
  };
  // What the page has seen of keys: keydowns, keyups, and everything a key and an input method make.
  struct KeysSeen {
    double downs = 0, ups = 0, all = 0;
  };

  static Handed handed_of(const GdkEvent* event);
  static Kind kind_of(GdkEventType type);
  static void on_display_event(GdkEvent* event, gpointer self);
  bool from_display(GdkEvent* event);
  gboolean on_input(GdkEvent* event);
  gboolean on_configure(GdkEvent* event);
  bool handed_back(const GdkEvent* event);
  bool must_wait(Kind kind) const;
  bool passes(Kind kind, const Entry& ahead) const;
  Entry* find(guint64 id);
  Entry* scroll_run();
  void wait(GdkEvent* event, bool repeat);
  void hand(Entry& entry);
  void hand_key(guint64 id);
  void hand_scroll(GdkEvent* event);
  void hand_again(GdkEvent* event, guint64 id);
  Answer deliver_key(Entry& entry, GdkEvent* event);
  void delivered_key(guint64 id, bool for_view, Answer answer, const GdkEvent* event);
  void deliver(GdkEvent* event);
  void hand_waiting();
  void ask(Entry& entry, Proof proof, int width = 0, int height = 0);
  void ask_for_scrolls_later(Entry& run);
  void ask_for_scrolls();
  void answered(guint64 id, guint64 asked, JSCValue* value);
  void hold(Entry& entry, Proof proof);
  void laid_out();
  void taken(guint64 id);
  void drop_repeats(guint16 keycode);
  void forget_page();
  void stop(Entry& entry);
  void remember(const Handed& handed);
  bool meant_for_view() const;
  double mark_for(Kind kind) const;
  bool typing_a_number() const;
  void waiting_changed();
  void show_waiting(bool shown);

  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  // Every event on its way, waiting or handed and not yet taken, in the order the user gave them.
  std::deque<Entry> order_;
  guint64 next_id_ = 0;
  std::deque<Handed> handed_;  // the last keys and scrolls handed over, newest last
  // Keys pressed and not yet released, as they came from the display: a press of one of them is an
  // auto-repeat.
  std::set<guint16> keys_down_;
  bool answers_at_once_ = false;  // IBus's GTK module answers each key within its delivery
  bool page_there_ = false;  // a page is committed in the view, and its process runs
  KeysSeen seen_;            // what the page had seen of keys when it last answered
  guint64 calls_ = 0;        // goes up with each call into the page and each page; older answers are stale
  guint64 delivering_ = 0;   // the key in its delivery now (its id), if any
  bool view_got_key_ = false;  // ... and whether the view got it in that delivery
  // ... and what the view's input method did with it, when the engine asked it: it took the key and made
  // nothing of it (the engine then sends the page nothing), took it and made something (a composition or a
  // text: the engine sends the page a keydown with it), let it through, or kept it to answer later.
  enum class ViewInputMethod { NotAsked, TookSilently, TookAndMade, LetThrough, Kept };
  ViewInputMethod view_input_method_ = ViewInputMethod::NotAsked;
  bool made_ = false;  // ... and whether an input method made a composition or a text of it meanwhile
  GtkIMContext* view_input_method_context_ = nullptr;  // the view's input method (a weak pointer)
  gulong after_paint_ = 0;     // a resize waits for the window's next frame
  GdkFrameClock* clock_ = nullptr;
  guint64 laying_out_ = 0;           // ... that resize
  bool press_went_at_once_ = false;  // whether the last button press went to the view as it came
  bool handing_now_ = false;         // in the middle of the event's own delivery
  bool replaying_ = false;
  guint show_timer_ = 0;             // shows that input waits, once it has waited kShowWaitingMs
  GdkCursor* shown_cursor_ = nullptr;  // the busy pointer while it is shown, and what it replaced
  GdkCursor* replaced_cursor_ = nullptr;
  gint64 longest_wait_us_ = 0;
  // The engine gives the view's input method (a GtkIMMulticontext) the view's window, and asks it about
  // each key the view gets, within the key's delivery: the order takes note on the way, in the class of
  // GtkIMMulticontext, for the one order of the window (attached_).
  static gboolean filter_keypress(GtkIMContext* context, GdkEventKey* event);
  static inline gboolean (*multicontext_filter_keypress_)(GtkIMContext*, GdkEventKey*) = nullptr;
  static void set_client_window(GtkIMContext* context, GdkWindow* window);
  static inline void (*multicontext_set_client_window_)(GtkIMContext*, GdkWindow*) = nullptr;
  static inline InputOrder* attached_ = nullptr;
  static inline void (*display_watcher_)(GdkEvent*) = nullptr;
  static inline KeyWatcher key_watcher_ = nullptr;
  static inline void (*shown_waiting_watcher_)(bool) = nullptr;
};

}  // namespace pelmora::shell
