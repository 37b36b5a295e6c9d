// Which motor a connection is: the page's one way of naming a motor above the command layer. What the
// page shows or keeps of a motor (a trial's runs, the task editor's written mark, what the motor is
// doing now) belongs to the motor itself, not to the port it hangs on. A connection id alone is the
// port for a motor on USB, which another motor on the same cable gets too; the motor's name tells
// them apart. A motor renames itself when its LED colour changes; the page follows that rename, so the
// motor stays the same one under its new name, also when it is connected again later.
//
// The command layer (api/) speaks of connection ids, as the back end does; the frame's session tells
// this module which motor is on which connection (motorOpened, motorRenamed, motorClosed), and
// everything above the command layer asks it (motorOn) instead of keeping ids of its own.
//
// What the page can know of a motor is its place and its name: two motors on the same port under the
// same name are one motor to it.

/** The motor a connection is: the same text for the same motor, whatever its port's id says alone. */
export type MotorKey = string;

// A renamed motor's new place and name, to the key it had before.
const renamed = new Map<string, MotorKey>();
// The motor on each open connection the page knows of, by connection id.
const onConnection = new Map<string, MotorKey>();

const placeAndName = (id: string, name: string): string => `${id}\n${name}`;

/** The key of the motor on this connection (its id) under this name. */
export function motorKey(id: string, name: string): MotorKey {
  const own = placeAndName(id, name);
  return renamed.get(own) ?? own;
}

/** A connection is open with the motor of this name on it; its key. */
export function motorOpened(id: string, name: string): MotorKey {
  const key = motorKey(id, name);
  onConnection.set(id, key);
  return key;
}

/** The motor on this connection now carries another name: it is still the motor it was. */
export function motorRenamed(id: string, from: string, to: string): void {
  if (from === to) return;
  const key = motorKey(id, from);
  const now = placeAndName(id, to);
  if (now !== key) renamed.set(now, key);
}

/** The connection is closed (or lost): no motor is on it for the page any more. */
export function motorClosed(id: string): void {
  onConnection.delete(id);
}

/** The motor on an open connection, or null when the page knows of none there. */
export function motorOn(id: string | null): MotorKey | null {
  return id === null ? null : (onConnection.get(id) ?? null);
}
