// The motor's own numbers that the page acts on, named once. Everything else the page knows of the
// wire reaches it already named by the back end; these few come in the events and the motor state as
// the motor sent them.

/** The command code of the acknowledgements that report a stored task set's play; with an info above
 * 0 the play has ended. */
export const RUN_END_CMD = 0x81;

/** The command code of the motor's own reports (a fault it met by itself, a restart): they answer no
 * command that was sent. */
export const NOTICE_CMD = 0xff;

/** The motor's flash states (`flashState`) while a stored task set plays or is paused: only a
 * disable ends those. */
export const TASK_SET_RUNNING_STATES: readonly number[] = [7, 8];

/** The moves that wait for arrival; a task set that was running stops when one of them fails. */
export const WAIT_ARRIVAL_COMMANDS: readonly number[] = [0x75, 0x76, 0x77, 0x78];

/** The status codes with which a failed wait-for-arrival move also ends the running task set. */
export const TASKSET_CANCELLING_CODES: readonly number[] = [13, 19, 20];
