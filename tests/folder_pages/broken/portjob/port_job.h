// The port jobs.
#pragma once

int RunPortJob(int port);
