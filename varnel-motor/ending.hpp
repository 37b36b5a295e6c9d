#pragma once
// Whether the program is ending: the one place that says so, for every link and every part of the back
// end. The exit says it before anything else; from then on nothing begins that the exit would have to
// end after it: a Bluetooth connect, scan or search gives up at its next step, a task-set recording that
// begins is ended at once (the motors are being stopped), a firmware transfer ends at its next step, and
// the registry takes no connection. A back end says the program runs when it is built and when it goes
// (tests build several in one process).
namespace varnel {

void set_program_ending(bool ending);
bool program_ending();

}  // namespace varnel
