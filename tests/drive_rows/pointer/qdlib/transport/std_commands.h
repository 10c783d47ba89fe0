// The library's declarations: what names a drive command.
int VC_STD_GetLogPage(int port, unsigned char* page, int id, int dwords);
int VC_STD_Flush(int port);
