// A room added after the pages were made.
#pragma once

int ReadMeter(int port);
