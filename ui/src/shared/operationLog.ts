// The operation log: what the user sent to a motor, published by the screens as they send it (the
// frame's motor actions once the command went through); the application frame records each text in
// the log drawer.

/** The log entries of the stops: a plain stop, and the disable that also ends a task set. */
export const STOP_TEXT = '停止';
export const STOP_DISABLE_TEXT = '停止（動作不許可にして、残りのタスクを取り消す）';

type OperationSubscriber = (text: string) => void;
const subscribers = new Set<OperationSubscriber>();

/** Hands text to every subscriber. */
export function logOperation(text: string): void {
  for (const subscriber of [...subscribers]) {
    if (!subscribers.has(subscriber)) continue;
    try {
      subscriber(text);
    } catch (e) {
      console.error('operation log', e);
    }
  }
}

/** Calls subscriber with every published text until the returned function is called. */
export function onOperation(subscriber: OperationSubscriber): () => void {
  const entry: OperationSubscriber = (text) => subscriber(text);
  subscribers.add(entry);
  return () => {
    subscribers.delete(entry);
  };
}
