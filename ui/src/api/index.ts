// The command wrapper module: the screens' only way to the back end. One thin function per command
// builds the argument record with the keys the back end reads; results and rejections pass through
// unchanged (a rejection is a text or a {message, code} record, and the caller hands it to the
// frame's error reporting). The functions live in one file per subsystem beside this one, and the
// bridge to the shell in platform.ts; screens import them from here, never the bridge itself.
//
// A new command is one function in its subsystem's file; a new subsystem is one file and one line
// below.

export * from './connection';
export * from './firmware';
export * from './maintenance';
export * from './motor';
export * from './program';
export * from './settings';
export * from './taskset';
