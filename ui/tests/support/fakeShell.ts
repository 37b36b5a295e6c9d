// An in-memory stand-in for the application shell: the WebKit message handler that answers
// commands with a JSON envelope, and the global functions through which the shell pushes events
// and close requests into the page.

export interface PostedCall {
  cmd: string;
  args: Record<string, unknown>;
  /** Answers with a raw reply (normally a JSON text). */
  reply(raw: unknown): void;
  /** Answers {"ok": value}. */
  ok(value: unknown): void;
  /** Answers {"err": error}. */
  err(error: unknown): void;
  /** Makes postMessage itself fail. */
  fail(reason: unknown): void;
  readonly answered: boolean;
}

export interface FakeShell {
  calls: PostedCall[];
  /** Called for every posted message; return a reply to answer at once, or undefined to leave it open. */
  autoReply: ((cmd: string, args: Record<string, unknown>) => unknown) | null;
  /** The calls with this command name, in posting order. */
  callsOf(cmd: string): PostedCall[];
  /** The one call posted so far; fails the test when there is not exactly one. */
  only(): PostedCall;
  emit(name: string, payload: unknown): void;
  requestClose(): void;
}

export function installFakeShell(): FakeShell {
  const shell: FakeShell = {
    calls: [],
    autoReply: null,
    callsOf: (cmd) => shell.calls.filter((c) => c.cmd === cmd),
    only() {
      if (shell.calls.length !== 1) {
        throw new Error(`expected one posted call, got ${shell.calls.map((c) => c.cmd).join(', ') || 'none'}`);
      }
      return shell.calls[0]!;
    },
    emit(name, payload) {
      if (!window.__pelmoraEvent) throw new Error('the page installed no event function');
      window.__pelmoraEvent(name, payload);
    },
    requestClose() {
      if (!window.__pelmoraCloseRequested) throw new Error('the page installed no close function');
      window.__pelmoraCloseRequested();
    },
  };

  const postMessage = (message: unknown): Promise<unknown> =>
    new Promise((resolve, reject) => {
      // The real bridge serialises what the page posts; a round trip through JSON shows the fake the
      // same thing the shell would see (undefined members vanish, for instance).
      const posted = JSON.parse(JSON.stringify(message)) as { cmd: string; args: Record<string, unknown> };
      let answered = false;
      const once =
        <A extends unknown[]>(fn: (...a: A) => void) =>
        (...a: A) => {
          if (answered) throw new Error(`${posted.cmd} was answered twice`);
          answered = true;
          fn(...a);
        };
      const call: PostedCall = {
        cmd: posted.cmd,
        args: posted.args,
        reply: once((raw: unknown) => resolve(raw)),
        ok: once((value: unknown) => resolve(JSON.stringify({ ok: value }))),
        err: once((error: unknown) => resolve(JSON.stringify({ err: error }))),
        fail: once((reason: unknown) => reject(reason)),
        get answered() {
          return answered;
        },
      };
      shell.calls.push(call);
      const auto = shell.autoReply?.(call.cmd, call.args);
      if (auto !== undefined) call.reply(auto);
    });

  window.webkit = { messageHandlers: { pelmora: { postMessage } } };
  return shell;
}

export function removeFakeShell(): void {
  delete window.webkit;
}

/** What the back end answers a command with. */
export type Envelope = { ok: unknown } | { err: unknown };

/** An answer a test gives for a command: a result, a rejection, or a function of the arguments. */
export type Answer = Envelope | ((args: Record<string, unknown>) => Envelope);

/** A back end model's overrides, which a test sets before the page starts or while it runs. */
export interface ModelOverrides {
  /** Commands left unanswered: the test answers them itself. */
  held: Set<string>;
  /** Answers that replace the model's for a command. */
  answers: Map<string, Answer>;
}

/**
 * Answers each command at once from the overrides, else from the model; a held command, or one that
 * neither answers, stays open for the test.
 */
export function answerFromModel(
  shell: FakeShell,
  overrides: ModelOverrides,
  model: (cmd: string, args: Record<string, unknown>) => Envelope | undefined,
): void {
  shell.autoReply = (cmd, args) => {
    if (overrides.held.has(cmd)) return undefined;
    const given = overrides.answers.get(cmd);
    const answer = (typeof given === 'function' ? given(args) : given) ?? model(cmd, args);
    return answer === undefined ? undefined : JSON.stringify(answer);
  };
}
