#pragma once

#include <QIcon>

// The program's own 32 x 32 icon, drawn rather than shipped as a file.
QIcon HexvaneIcon();
