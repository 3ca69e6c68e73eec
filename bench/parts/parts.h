#pragma once

// The measured parts. Each prints its figures, with '#' lines that say what
// they mean, and ends the benchmark through Die when it cannot measure.

namespace bench {

void PartTurnaround();
void PartWire();
void PartCpu();
void PartCpuX11();
void PartStartup();
void PartMemory();
void PartCliWire();
void PartCliTurnaround();
void PartCliStartup();
void PartCliCommands();
void PartBoards();
void PartCheck();
void PartStation();

} // namespace bench
