// Which motor a connection is: what the page shows of a motor (a trial's runs, the task editor's
// written mark) belongs to the motor itself, not to the port it hangs on. A connection id alone is the
// port for a motor on USB, which another motor on the same cable gets too; the motor's name tells
// them apart. A motor renames itself when its LED colour changes; the page follows that rename, so the
// motor stays the same one under its new name, also when it is connected again later.
//
// What the page can know of a motor is its place and its name: two motors on the same port under the
// same name are one motor to it.

/** The motor a connection is: the same text for the same motor, whatever its port's id says alone. */
export type MotorKey = string;

// A renamed motor's new place and name, to the key it had before.
const renamed = new Map<string, MotorKey>();

const placeAndName = (id: string, name: string): string => `${id}\n${name}`;

/** The key of the motor on this connection (its id) under this name. */
export function motorKey(id: string, name: string): MotorKey {
  const own = placeAndName(id, name);
  return renamed.get(own) ?? own;
}

/** The motor on this connection now carries another name: it is still the motor it was. */
export function motorRenamed(id: string, from: string, to: string): void {
  if (from === to) return;
  const key = motorKey(id, from);
  const now = placeAndName(id, to);
  if (now !== key) renamed.set(now, key);
}
