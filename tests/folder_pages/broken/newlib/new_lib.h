// A folder added to the layout table after the pages were made.
#pragma once

int NewLibCall();
