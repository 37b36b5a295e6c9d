// The frame's motor choice: the serial ports (polled while no motor is connected), the Bluetooth
// search and its results, and the entry chosen in the header's motor list, which follows the list
// as entries come and go. Opening the chosen entry is the motor session's job. A motor this page
// connected that renamed itself since (a new LED colour) is listed under its new name: an open
// connection always (the back end keeps the name it read when it opened), a Bluetooth motor found by
// a search until the next search tells what it advertises.

import { useEffect, useMemo, useRef, useState } from 'react';
import { bleScan, bleScanStop, listPorts } from '../api';
import type { BleScanEntry, PortInfo } from '../api/types';
import { failureText } from '../shared/reports/reports';
import { earlyPortsList, takeEarlyPorts } from './earlyPorts';
import type { Reporter } from '../shared/reports/useReports';
import {
  BLE_PREFIX,
  followOptions,
  followPorts,
  motorGroups,
  optionValues,
  sortPorts,
  type MotorGroup,
} from './motorChoice';
import type { MotorSession } from './useMotorSession';
import { unlessSame } from './useOpenConnections';

export const PORTS_POLL_MS = 2000;

export const NO_BLE_MOTOR_TITLE = 'Bluetooth でモーターが見つかりませんでした';
export const NO_BLE_MOTOR_DETAIL =
  'もう一度「Bluetooth で探す」を押してください。電源を入れて 30 秒を過ぎると発信が 1 秒おきになり、見つかりにくくなります（電源を入れ直すと 30 秒間は見つかりやすくなります）。ほかの端末（スマホなど）と接続中のときは見つかりません。';

export interface MotorChoice {
  /** The listed serial ports, motors first. */
  ports: PortInfo[];
  /** The chosen entry: a port name, "ble:" + device id, "conn:" + connection id, or "" for none. */
  choice: string;
  setChoice(value: string): void;
  /** The motor list's groups, as the header shows them. */
  groups: MotorGroup[];
  /**
   * The chosen entry's label: as the list offers it, or, while a connect opens an entry the list no
   * longer offers, as it was offered last; "" when there is none.
   */
  chosenLabel: string;
  scanning: boolean;
  /** How many motors the running (or last) search has found. */
  found: number;
  /** The name under which the list offers a Bluetooth entry ("ble:" + device id), if it does. */
  bleName(value: string): string | undefined;
  /** Starts a Bluetooth search, or stops the running one. */
  scan(): Promise<void>;
  /**
   * Marks the running search as ended on purpose (a connect ends it in the back end), so that it
   * does not warn that no motor was found.
   */
  silenceSearch(): void;
}

export function useMotorChoice(
  r: Reporter,
  session: Pick<MotorSession, 'connected' | 'connections' | 'motorId' | 'busy' | 'renamed'>,
): MotorChoice {
  const { connected, connections, motorId, busy, renamed } = session;
  // The ports the page asked for while the frame's code loaded, when they have come: the motor list
  // is filled from the frame's first drawing.
  const [ports, setPorts] = useState<PortInfo[]>(() => sortPorts(earlyPortsList() ?? []));
  const [choice, setChoice] = useState(() => followPorts('', sortPorts(earlyPortsList() ?? [])));
  const [scanList, setScanList] = useState<BleScanEntry[]>([]);
  const [scanning, setScanning] = useState(false);
  // Set when the user stops the search or starts a connect: the search then ends without a motor
  // on purpose, and saying that none was found would be wrong.
  const scanQuiet = useRef(false);

  useEffect(() => {
    if (connected) return;
    // A poll's answer that comes once polling has ended (a motor connected, the page taken down)
    // is stale: it neither moves the choice nor reports a failure.
    let polling = true;
    const poll = (asked: Promise<PortInfo[]> | null = null): void => {
      (asked ?? listPorts()).then(
        (list) => {
          if (!polling) return;
          const sorted = sortPorts(list);
          setPorts((previous) => unlessSame(previous, sorted));
          setChoice((c) => followPorts(c, sorted));
        },
        (e: unknown) => {
          if (polling) r.addLog('error', failureText(e));
        },
      );
    };
    // The first call is the one the page made at its start, when it did.
    poll(takeEarlyPorts());
    const timer = setInterval(poll, PORTS_POLL_MS);
    return () => {
      polling = false;
      clearInterval(timer);
    };
  }, [connected, r]);

  useEffect(() => {
    if (renamed.size === 0) return;
    setScanList((list) => {
      const named = list.map((e) => ({ ...e, name: renamed.get(BLE_PREFIX + e.id) ?? e.name }));
      return unlessSame(list, named);
    });
  }, [renamed]);

  const groups = useMemo(() => {
    const open = connections.map((c) => ({ ...c, name: renamed.get(c.id) ?? c.name }));
    return motorGroups(ports, scanList, unlessSame(connections, open), motorId);
  }, [ports, scanList, connections, motorId, renamed]);
  const optionsKey = optionValues(groups).join('\n');
  // While a connect runs the choice is the entry being opened: it stays, whatever the list does
  // meanwhile (the search's last list, the connection being opened showing up among the open ones).
  const opening = useRef(busy);
  useEffect(() => {
    opening.current = busy;
  });
  useEffect(() => {
    if (connected || busy) return;
    const values = optionsKey === '' ? [] : optionsKey.split('\n');
    setChoice((c) => followOptions(c, values));
  }, [connected, busy, optionsKey]);

  // The label of the chosen entry when the list last offered it.
  const offered = groups.flatMap((g) => g.options).find((o) => o.value === choice)?.label;
  const lastOffered = useRef({ value: '', label: '' });
  useEffect(() => {
    if (offered !== undefined) lastOffered.current = { value: choice, label: offered };
  });
  const chosenLabel =
    offered ?? (busy && lastOffered.current.value === choice ? lastOffered.current.label : '');

  const scan = async (): Promise<void> => {
    if (scanning) {
      scanQuiet.current = true;
      bleScanStop().catch(r.reportError);
      return;
    }
    setScanning(true);
    scanQuiet.current = false;
    setScanList([]);
    let chose = false;
    const take = (list: BleScanEntry[]): void => {
      setScanList(list);
      const first = list[0];
      if (!chose && first && !opening.current) {
        chose = true;
        setChoice(BLE_PREFIX + first.id);
      }
    };
    try {
      const found = await bleScan(take);
      take(found);
      if (found.length > 0) {
        r.addLog('info', `Bluetooth: ${found.map((e) => e.name).join('、')} が見つかりました`);
      } else if (!scanQuiet.current) {
        r.notify('warn', NO_BLE_MOTOR_TITLE, NO_BLE_MOTOR_DETAIL);
      }
    } catch (e) {
      r.reportError(e);
    } finally {
      setScanning(false);
    }
  };

  const silenceSearch = (): void => {
    scanQuiet.current = true;
  };

  const bleName = (value: string): string | undefined =>
    value.startsWith(BLE_PREFIX) ? scanList.find((e) => BLE_PREFIX + e.id === value)?.name : undefined;

  return {
    ports,
    choice,
    setChoice,
    groups,
    chosenLabel,
    scanning,
    found: scanList.length,
    bleName,
    scan,
    silenceSearch,
  };
}
