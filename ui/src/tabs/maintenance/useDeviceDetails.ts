// The maintenance tab's view of the motor: its device details, read once per connection and again
// after a reboot, a colour change or a reset over USB, and the two choices they seed (the LED colour
// and the motor-part model). What the details say of the motor itself (its name with the colour it
// carries, its firmware) goes to the frame, so that the header and everything that names the motor
// follow: a firmware read that went unanswered at the connect shows from the details on.

import { useCallback, useEffect, useRef, useState } from 'react';
import { deviceDetail } from '../../api';
import type { DeviceDetail } from '../../api/types';
import type { Frame } from '../../app/frame';
import { listedModel } from './maintenanceModel';

const INITIAL_COLOUR = '#ffffff';

export interface DeviceDetails {
  details: DeviceDetail | null;
  /** The colour chosen in the colour input: "#" and six lower-case hexadecimal digits. */
  colour: string;
  setColour(colour: string): void;
  /** The model code chosen in the model list ("" for none). */
  modelChoice: string;
  setModelChoice(code: string): void;
  /** Reads the details again; rejects with the command's failure. */
  load(): Promise<void>;
}

export function useDeviceDetails({ connected, reportError, reported }: Pick<Frame, 'connected' | 'reportError' | 'reported'>): DeviceDetails {
  const [details, setDetails] = useState<DeviceDetail | null>(null);
  const [colour, setColour] = useState(INITIAL_COLOUR);
  const [modelChoice, setModelChoice] = useState('');
  // Counts connections and disconnections: details read for a motor that has gone are dropped.
  const session = useRef(0);
  // Only a new connection loads the details (not a new error reporter or frame service).
  const services = useRef({ reportError, reported });
  useEffect(() => {
    services.current = { reportError, reported };
  });

  const load = useCallback(async (): Promise<void> => {
    const started = session.current;
    const read = await deviceDetail();
    if (session.current !== started) return;
    setDetails(read);
    // After a colour change the motor comes back under a new name; the frame names it so too.
    services.current.reported(read);
    if (read.color) setColour(read.color.toLowerCase());
    const listed = listedModel(read);
    if (listed !== null) setModelChoice(listed);
  }, []);

  useEffect(() => {
    session.current++;
    setDetails(null);
    if (connected) load().catch((e: unknown) => services.current.reportError(e));
  }, [connected, load]);

  return { details, colour, setColour, modelChoice, setModelChoice, load };
}
