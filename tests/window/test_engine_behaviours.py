"""What the window's input order rests on that no API promises (the numbered list at the top of
app/shell/input_order.hpp), each tried on its own in the real window under a virtual display with real X
input, so that an update of GTK, WebKitGTK, IBus or mozc that changes one fails here, naming it, rather
than somewhere in the input-order cases. A behaviour that the input-order cases show by themselves is
named there (test_input_order.py); the rest are tried here:
- 1, 2, 3: a key through IBus (English engine), stopped and resumed;
- 5: GTK's own input method behind IBus, taking keys and committing them;
- 3, 4: a key mozc takes in hiragana mode, and what it makes of it;
- 2, 11: a number field's keys past IBus, whatever mozc's mode;
- 8: a <select> list and its grab.
Behaviours 6, 7, 9 and 10 are what test_input_order.py's cases rest on: 6 a click right after typing
(InputOrder), 7 the flicks and the list's wheel step (NoFreeze), 9 the click before a resize, 10
test_page_process.py's page shown again. One trial each, with no busy loops."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "headless"))
from input_method import MOZC  # noqa: E402
from test_input_order import InputMethodFixture, in_hiragana_mode, show_tab  # noqa: E402


def behaviour(number, text):
    """A failure message naming the behaviour of input_order.hpp that no longer holds."""
    return f"behaviour {number} of app/shell/input_order.hpp no longer holds: {text}"


def deliveries(w, since, key):
    return [x for x in w.reports(since, lambda x: "delivered" in x) if x["key"] == key]


def in_the_name_field(w):
    """The task editor shown and the focus in its name field, a text field: IBus has every key typed there."""
    show_tab(w, "tasks")
    since = w.mark()
    w.xdotool(*w.to("name"), "click", "1")
    w.wait_report(since, lambda x: x.get("focus") == "name", "the focus in the name field")


def every_key_arrives_first_and_ibus_answers_within_its_delivery(w, rng):
    """1: each key the display gives comes to the window's own handler first. 2, 3: IBus, stopped while a
    key is at it, keeps the window's main loop running (its reports go on) and answers within the key's
    delivery once it runs again: the English engine hands the letter back (its ignored bit), and the view
    gets it within that delivery."""
    in_the_name_field(w)
    since = w.mark()
    w.test.ime.stop()
    try:
        w.xdotool("key", "x")
        arrived = w.wait_report(since, lambda x: x.get("arrived") == "press" and x["key"] == "x", "the x")[0]
        stopped = w.mark()
        w.wait_report(stopped, lambda x: x.get("probe") == "inputWaits", "a report of the window while IBus holds the key")
        w.wait_report(stopped, lambda x: x.get("probe") == "inputWaits", "another report while IBus holds the key")
        early = deliveries(w, since, "x")
    finally:
        w.test.ime.resume()
    delivered = w.wait_report(since, lambda x: x.get("delivered") == "press" and x["key"] == "x", "the x delivered")[0]
    wrong = {}
    if early:
        wrong["2"] = behaviour(2, f"the key's delivery ended while IBus was stopped: {early}")
    if delivered["at"] < arrived["at"]:
        wrong["1"] = behaviour(1, "a key reached GTK before the window's handler saw it")
    if (delivered["ibus"], delivered["view"]) != ("handedBack", True):
        wrong["2, 3"] = behaviour(2, f"IBus did not mark the key it handed back within the delivery: {delivered}")
    w.wait_report(since, lambda x: x.get("keydown") == "x", "the page's x")
    show_tab(w, "manual")
    return wrong or None


def gtk_input_method_answers_within_the_call(w, rng):
    """5: GTK's own input method, behind IBus (which hands the keys back), takes Ctrl+Shift+U within the
    engine's call and makes nothing the page sees: the key waits for nothing, and the page gets no keydown
    of it; a digit it takes and commits comes to the page as the keydown the key waits for."""
    in_the_name_field(w)
    since = w.mark()
    w.xdotool("key", "ctrl+shift+u", "Escape", "4")
    w.wait_report(since, lambda x: x.get("keydown") == "4", "the page's 4")
    u, four = deliveries(w, since, "U")[:1], deliveries(w, since, "4")[:1]
    downs = [x["keydown"] for x in w.reports(since, lambda x: "keydown" in x)]
    wrong = {}
    if [(x["ibus"], x["answer"], x["view"], x["waits"]) for x in u] != [("handedBack", "took", True, "nothing")] or \
            "U" in downs or "Unidentified" in downs:
        wrong["5"] = behaviour(5, f"GTK's input method did not take the key silently within the call: {u}, {downs}")
    if [(x["view"], x["waits"]) for x in four] != [(True, "keydown")]:
        wrong["5 made"] = behaviour(5, f"a key GTK's input method committed does not wait for its keydown: {four}")
    w.xdotool("key", "BackSpace")
    show_tab(w, "manual")
    return wrong or None


def mozc_takes_keys_and_what_it_makes_comes_first(w, rng):
    """3: mozc in hiragana mode takes a key within its delivery and the view never gets it; 4: what it makes
    of it (the composition) reaches the page before a click given right after the key."""
    in_hiragana_mode(w)
    selected = w.mark()
    w.xdotool("key", "ctrl+a")
    w.wait_report(selected, lambda x: x.get("delivered") == "release" and x["key"] == "Control_L", "Ctrl let go")
    since = w.mark()
    w.xdotool("key", "a", *w.to("tasksTab"), "click", "1")
    clicked = w.wait_report(since, lambda x: x.get("mousedown") == 0, "the click")[0]
    a = w.wait_report(since, lambda x: x.get("delivered") == "press" and x["key"] == "a", "the a delivered")[0]
    made = w.reports(since, lambda x: x.get("field") == "name" and x["value"] == "あ")
    wrong = {}
    if (a["ibus"], a["view"], a["waits"]) != ("took", False, "call"):
        wrong["3"] = behaviour(3, f"mozc's answer for a key it took was not within the delivery: {a}")
    if not made or made[0]["at"] > clicked["at"]:
        wrong["4"] = behaviour(4, f"what mozc made of the key ({made}) did not reach the page before the click")
    w.xdotool("key", "Escape", "Escape")
    show_tab(w, "manual")
    return wrong or None


def a_number_field_types_past_mozc(w, rng):
    """11: the engine tells the view's input method that 角度 wants a number; 2: IBus lets a key through that
    the window marked as handed back, whatever mozc's mode: the digit reaches the field as typed."""
    in_hiragana_mode(w)
    show_tab(w, "manual")
    w.focus_empty("angle")
    since = w.mark()
    w.xdotool("key", "8")
    field = w.wait_report(since, lambda x: x.get("field") == "angle", "the 8 in 角度")[-1]
    compositions = w.reports(since, lambda x: "composition" in x)
    w.xdotool("key", "Tab")
    if field["value"] == "8" and not compositions:
        return None
    return {"2, 11": behaviour(11, f"a digit typed into a number field went through mozc: {field}, {compositions}")}


def a_select_lists_keys_go_to_its_grab(w, rng):
    """8: once the page has taken a click on a <select>, its list is open with a grab of its own: a key goes
    to the list, not to the page; Esc closes it, and the next key goes to the page."""
    show_tab(w, "tasks")
    since = w.mark()
    w.xdotool(*w.to("slot"), "click", "1")
    w.wait_report(since, lambda x: x.get("optionMenu") == "shown", "the list open")
    listed = w.mark()
    w.xdotool("key", "Down", "Escape", "Shift_L")
    w.wait_report(listed, lambda x: x.get("keydown") == "Shift", "the page's Shift")
    taken = [x["keydown"] for x in w.reports(listed, lambda x: "keydown" in x)]
    show_tab(w, "manual")
    if taken == ["Shift"]:
        return None
    return {"8": behaviour(8, f"keys given while the list was open reached the page: {taken}")}


class ProbeFixture(InputMethodFixture):
    """One trial of a probe, with no busy loops. No tests of its own."""

    def run_probe(self, probe):
        self.run_typing(probe, loads=[0], trials=1)


class ThroughIBus(ProbeFixture):
    """IBus with its English engine, as the input-order cases set it up."""

    def test_every_key_arrives_first_and_ibus_answers_within_its_delivery(self):
        self.run_probe(every_key_arrives_first_and_ibus_answers_within_its_delivery)

    def test_gtk_input_method_answers_within_the_call(self):
        self.run_probe(gtk_input_method_answers_within_the_call)

    def test_a_select_lists_keys_go_to_its_grab(self):
        self.run_probe(a_select_lists_keys_go_to_its_grab)


class ThroughMozc(ProbeFixture):
    """IBus with mozc, as an ordinary user (mozc's converter refuses to run as root)."""
    engine = MOZC
    as_user = True

    def test_mozc_takes_keys_and_what_it_makes_comes_first(self):
        self.run_probe(mozc_takes_keys_and_what_it_makes_comes_first)

    def test_a_number_field_types_past_mozc(self):
        self.run_probe(a_number_field_types_past_mozc)


if __name__ == "__main__":
    unittest.main()
