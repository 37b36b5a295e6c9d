// The motor's own numbers that the page acts on, and the rule its command frames follow, named once.
// Everything else the page knows of the wire reaches it already named by the back end; these few come
// in the events and the motor state as the motor sent them, and a raw step is checked against the
// frame rule before the back end is asked to send it. Each command code stands beside the words the
// page names its operation with, so a code and its label cannot part. Nothing here sends anything:
// it only names and checks.

// ---- Command codes -----------------------------------------------------------------------------

interface CommandRow {
  readonly code: number;
  /** The operation in the user's words, for a toast that says which command the motor refused. */
  readonly label?: string;
  /**
   * For a command a task step is made of, the length of its whole frame: the motor reads that many
   * bytes as the frame, whatever follows.
   */
  readonly frameLength?: number;
}

/**
 * The command codes the page meets in acknowledgements, notices and step events. Codes without a
 * label are shown by their number.
 */
export const COMMANDS = {
  setMaxTorque: { code: 0x0e, frameLength: 9 },
  setAcc: { code: 0x07, label: '加速度の設定', frameLength: 9 },
  setDec: { code: 0x08, label: '減速度の設定', frameLength: 9 },
  setArrivalTimeout: { code: 0x2a, label: '到着待ちの時間切れの設定' },
  setArrivalSettings: { code: 0x2b, label: '到達判定の設定' },
  setMeasureInterval: { code: 0x2c, label: '計測間隔の設定' },
  setInterface: { code: 0x2e, label: 'インターフェイス設定' },
  registerRead: { code: 0x40, label: 'レジスタの読み出し' },
  saveAll: { code: 0x41, label: '設定の保存' },
  resetSettings: { code: 0x4f, label: '設定の初期化' },
  disable: { code: 0x50, label: '無効化' },
  enable: { code: 0x51, label: '有効化' },
  setSpeed: { code: 0x58, label: '速度の設定', frameLength: 9 },
  presetPosition: { code: 0x5a, label: '原点設定', frameLength: 9 },
  readOffset: { code: 0x5b, label: 'オフセットの読み出し' },
  runForward: { code: 0x60, label: '正転', frameLength: 5 },
  runReverse: { code: 0x61, label: '逆転', frameLength: 5 },
  run: { code: 0x62, label: '回転' },
  moveToPos: { code: 0x66, label: '移動（原点から）', frameLength: 9 },
  moveByDist: { code: 0x68, label: '移動（今の位置から）', frameLength: 9 },
  disableAction: { code: 0x6a, frameLength: 5 },
  enableAction: { code: 0x6b, frameLength: 5 },
  freeMotor: { code: 0x6c, label: '力を抜く（フリー）', frameLength: 5 },
  stopMotor: { code: 0x6d, label: '停止', frameLength: 5 },
  holdTorque: { code: 0x72, label: 'トルク保持' },
  moveToPosAtSpeedWait: { code: 0x75, label: '移動（原点から・速さ指定・到着まで待つ）' },
  moveToPosWait: { code: 0x76, label: '移動（原点から・到着まで待つ）', frameLength: 9 },
  moveByDistAtSpeedWait: { code: 0x77, label: '移動（今の位置から・速さ指定・到着まで待つ）' },
  moveByDistWait: { code: 0x78, label: '移動（今の位置から・到着まで待つ）', frameLength: 9 },
  /** Its acknowledgements report a stored task set's play; with an info above 0 the play has ended. */
  play: { code: 0x81 },
  startPlaybackMotion: { code: 0x85, frameLength: 12 },
  waitQueue: { code: 0x92, frameLength: 9 },
  waitQueueUntilInput: { code: 0x96, frameLength: 17 },
  radioReceive: { code: 0x98, frameLength: 13 },
  radioSend: { code: 0x99, frameLength: 18 },
  readStatus: { code: 0x9a, label: '状態の読み出し' },
  digitalOutput: { code: 0xc5, frameLength: 17 },
  setLed: { code: 0xe0, label: 'LED', frameLength: 9 },
  measureStart: { code: 0xe6, label: '計測の開始' },
  measureStop: { code: 0xe7, label: '計測の停止' },
  reboot: { code: 0xf0, label: '再起動' },
  /** The motor's own reports (a fault it met by itself, a restart): they answer no command that was sent. */
  notice: { code: 0xff },
} as const satisfies Record<string, CommandRow>;

/** The moves that wait for arrival; a task set that was running stops when one of them fails. */
export const WAIT_ARRIVAL_COMMANDS: readonly number[] = [
  COMMANDS.moveToPosAtSpeedWait.code,
  COMMANDS.moveToPosWait.code,
  COMMANDS.moveByDistAtSpeedWait.code,
  COMMANDS.moveByDistWait.code,
];

// ---- Statuses ----------------------------------------------------------------------------------

/** The status numbers (the `code` of an acknowledgement error) that the page tells apart. */
export const STATUS = {
  timeout: 13,
  waitAborted: 19,
  motorDisabled: 20,
  /** The radio chip; in a notice, either a light fault the motor carries on after or its restart. */
  nrfDevice: 70,
} as const;

/** The status codes with which a failed wait-for-arrival move also ends the running task set. */
export const TASKSET_CANCELLING_CODES: readonly number[] = [STATUS.timeout, STATUS.waitAborted, STATUS.motorDisabled];

/** The top bit of a radio-chip notice's info: the motor restarted itself. */
const RESTARTED_BIT = 0x80000000;

/**
 * The reason a radio-chip notice gives for the motor's restart (bits 24 to 30 of its info), or null
 * when the notice tells of a light fault instead. The info may arrive as a signed number.
 */
export function restartReason(info: number): number | null {
  const unsigned = info >>> 0;
  return unsigned >= RESTARTED_BIT ? (unsigned >>> 24) & 0x7f : null;
}

// ---- Motor state -------------------------------------------------------------------------------

/** The motor's flash state (`flashState`) when it neither plays, records nor erases anything. */
export const IDLE_FLASH_STATE = 0;

/** The flash states while a stored task set plays or is paused: only a disable ends those. */
export const TASK_SET_RUNNING_STATES: readonly number[] = [7, 8];

// ---- Frames ------------------------------------------------------------------------------------

/** CRC-16/KERMIT (reflected polynomial 0x8408, initial value 0), the motor's frame check. */
export function crc16Kermit(bytes: readonly number[]): number {
  let crc = 0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = crc & 1 ? (crc >>> 1) ^ 0x8408 : crc >>> 1;
  }
  return crc;
}

/** The longest frame the motor reads (a task set's name frame), and the shortest: code, id, CRC. */
export const LONGEST_FRAME = 20;
const SHORTEST_FRAME = 5;

const FRAME_LENGTHS: ReadonlyMap<number, number> = new Map(
  Object.values(COMMANDS).flatMap((c): [number, number][] => ('frameLength' in c ? [[c.code, c.frameLength]] : [])),
);

/**
 * How the motor would read the bytes of a raw step, when not as one whole frame: `notAFrame` when
 * they are too short or their last two bytes are not the CRC of the rest (low byte first);
 * `runsOn` when the motor would end the frame after `at` bytes and read the rest as the next
 * frame; `cutShort` when the command's frame is `length` bytes long, so that the motor would take
 * the missing bytes from the next frame; `tooLong` when they are longer than any frame the motor
 * reads. Null for one whole frame. The CRC alone cannot tell: a frame followed by its own CRC has a
 * CRC of zero, so any run of whole frames ends in a CRC that fits. A command the steps use is read
 * at its length, never more and never less; any other code ends where a CRC first fits. The back
 * end refuses the same bytes.
 */
export type FrameFault =
  | { kind: 'notAFrame' }
  | { kind: 'runsOn'; at: number }
  | { kind: 'cutShort'; length: number }
  | { kind: 'tooLong' };

export function rawFrameFault(bytes: readonly number[]): FrameFault | null {
  const n = bytes.length;
  const crcFits = (end: number): boolean => {
    const crc = crc16Kermit(bytes.slice(0, end - 2));
    return bytes[end - 2] === (crc & 0xff) && bytes[end - 1] === crc >>> 8;
  };
  if (n < SHORTEST_FRAME || !crcFits(n)) return { kind: 'notAFrame' };
  const length = FRAME_LENGTHS.get(bytes[0]!);
  if (length !== undefined) {
    if (n > length) return { kind: 'runsOn', at: length };
    if (n < length) return { kind: 'cutShort', length };
  } else {
    for (let end = SHORTEST_FRAME; end < n && end <= LONGEST_FRAME; end++)
      if (crcFits(end)) return { kind: 'runsOn', at: end };
  }
  return n > LONGEST_FRAME ? { kind: 'tooLong' } : null;
}

/** Whether the bytes of a raw step are one whole frame as the motor reads it. */
export function isWholeFrame(bytes: readonly number[]): boolean {
  return rawFrameFault(bytes) === null;
}
