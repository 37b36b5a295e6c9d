// The bridge to the application shell. This is the only module of the page that touches what the
// shell provides (the WebKit message handler and the two global functions it calls); everything
// else goes through the functions exported here.
//
// Commands: window.webkit.messageHandlers.pelmora.postMessage({cmd, args}) answers with a JSON text,
// either {"ok": result} or {"err": error}. The error is a plain text or {"message", "code"}, and it
// reaches the caller exactly as the back end wrote it, because the frame's error reporter treats
// the two shapes differently.
// Events: the shell calls window.__pelmoraEvent(name, payload), and leaves those it hands over before
// this module has run in window.__pelmoraEventsBeforeScript; in the page, all that come before the
// frame listens are kept until it does (holdEventsUntilListened, eventsListened).
// Closing: the shell calls window.__pelmoraCloseRequested() when the user asks to close the window;
// the page decides and calls "shell.close" when the window may go.

import type { BackendError } from './types';

interface PelmoraMessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pelmora?: PelmoraMessageHandler } };
    __pelmoraEvent?: (name: string, payload: unknown) => void;
    __pelmoraEventsBeforeScript?: [string, unknown][];
    __pelmoraCloseRequested?: () => void;
  }
}

function messageHandler(): PelmoraMessageHandler | undefined {
  return window.webkit?.messageHandlers?.pelmora;
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function readEnvelope(cmd: string, reply: unknown): { ok: unknown } | { err: BackendError } {
  if (typeof reply !== 'string') {
    throw `${cmd}: シェルの応答を読み取れませんでした（テキストではありません）`;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply);
  } catch (e) {
    throw `${cmd}: シェルの応答を読み取れませんでした（${errorText(e)}）`;
  }
  if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) {
    if ('ok' in parsed) return { ok: parsed.ok };
    if ('err' in parsed) return { err: parsed.err as BackendError };
  }
  throw `${cmd}: シェルの応答を読み取れませんでした（ok も err もありません）`;
}

/**
 * Invokes a back-end command (or a "shell." service) by name with one argument record. Resolves with
 * the result; rejects with the back end's error value unchanged (a text or {message, code}), or with
 * a text when the shell itself could not be reached or answered something unreadable.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = messageHandler();
  if (!handler) {
    throw `${cmd}: シェルに接続されていません`;
  }
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch (e) {
    throw `${cmd}: シェルに送れませんでした（${errorText(e)}）`;
  }
  const envelope = readEnvelope(cmd, reply);
  if ('err' in envelope) throw envelope.err;
  return envelope.ok as T;
}

type EventCallback = (payload: unknown) => void;
const eventListeners = new Map<string, Set<EventCallback>>();

/** Calls cb with the payload of every event of that name until the returned function is called. */
export function listen<T>(name: string, cb: (payload: T) => void): () => void {
  let set = eventListeners.get(name);
  if (!set) {
    set = new Set();
    eventListeners.set(name, set);
  }
  // Wrapped so that listening twice with the same function gives two independent subscriptions.
  const entry: EventCallback = (payload) => cb(payload as T);
  set.add(entry);
  return () => {
    const current = eventListeners.get(name);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) eventListeners.delete(name);
  };
}

// Events that come before the frame listens. The window hands the page every event that waited for
// it as soon as the page has loaded, which is before the frame has started, subscribed and learnt
// which motor is its current one (and may be before this module has run: it leaves those in the
// page). The page's entry holds events from its start (holdEventsUntilListened); until the frame says
// it listens (eventsListened) every event is kept, in the order they came (the oldest dropped beyond
// the bound), and then delivered. A page that holds none delivers each as it comes.
const EARLY_EVENTS_KEPT = 1000;
let early: [string, unknown][] | null = window.__pelmoraEventsBeforeScript?.slice(-EARLY_EVENTS_KEPT) ?? null;
delete window.__pelmoraEventsBeforeScript;

/** From now until eventsListened, events are kept instead of delivered. */
export function holdEventsUntilListened(): void {
  early ??= [];
}

/**
 * The frame has subscribed and knows its motor: the events kept so far are delivered now, in the
 * order they came, and every later one as it comes.
 */
export function eventsListened(): void {
  const kept = early ?? [];
  early = null;
  for (const [name, payload] of kept) deliverNow(name, payload);
}

function deliverEvent(name: string, payload: unknown): void {
  if (early) {
    early.push([name, payload]);
    if (early.length > EARLY_EVENTS_KEPT) early.shift();
    return;
  }
  deliverNow(name, payload);
}

function deliverNow(name: string, payload: unknown): void {
  const set = eventListeners.get(name);
  if (!set) return;
  // A listener may unlisten itself or others while the event is being delivered.
  for (const cb of [...set]) {
    if (!set.has(cb)) continue;
    try {
      cb(payload);
    } catch (e) {
      // One broken screen must not keep the event from the others, nor throw back into the shell.
      console.error(`${name}: イベントの処理に失敗しました`, e);
    }
  }
}

let closeHandler: (() => void) | null = null;

/**
 * Sets what happens when the user asks to close the window. Without a handler the window closes at
 * once. Returns a function that removes the handler again.
 */
export function onCloseRequested(handler: () => void): () => void {
  closeHandler = handler;
  return () => {
    if (closeHandler === handler) closeHandler = null;
  };
}

function closeRequested(): void {
  if (closeHandler) {
    closeHandler();
  } else {
    void closeWindow().catch((e: unknown) => console.error('shell.close', e));
  }
}

window.__pelmoraEvent = deliverEvent;
window.__pelmoraCloseRequested = closeRequested;

// ---- Shell services --------------------------------------------------------------------------

export interface OpenFileOptions {
  title: string;
  filterName: string;
  /** Extensions without the dot, such as "csv". */
  extensions: string[];
}

export interface SaveFileOptions extends OpenFileOptions {
  defaultName: string;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageOptions {
  title: string;
  message: string;
  kind: MessageKind;
  buttons: string[];
}

/** The native open dialog; resolves with the chosen path, or null when cancelled. */
export function openFileDialog(options: OpenFileOptions): Promise<string | null> {
  return invoke<string | null>('shell.open_file', {
    title: options.title,
    filterName: options.filterName,
    extensions: options.extensions,
  });
}

/** The native save dialog; resolves with the chosen path, or null when cancelled. */
export function saveFileDialog(options: SaveFileOptions): Promise<string | null> {
  return invoke<string | null>('shell.save_file', {
    title: options.title,
    filterName: options.filterName,
    extensions: options.extensions,
    defaultName: options.defaultName,
  });
}

/** A native message box; resolves with the label of the pressed button, or null when dismissed. */
export function messageBox(options: MessageOptions): Promise<string | null> {
  return invoke<string | null>('shell.message', {
    title: options.title,
    message: options.message,
    kind: options.kind,
    buttons: options.buttons,
  });
}

/** The program's version text. */
export function appVersion(): Promise<string> {
  return invoke<string>('shell.version');
}

/** Closes the window without asking; the close guard has been applied before this is called. */
export async function closeWindow(): Promise<void> {
  await invoke<unknown>('shell.close');
}
