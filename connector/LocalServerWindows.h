/* A connector as a local-server EXE: its main() calls this (LocalServerWindows.c). */
#ifndef CONNECTOR_LOCAL_SERVER_WINDOWS_H
#define CONNECTOR_LOCAL_SERVER_WINDOWS_H

#ifdef __cplusplus
extern "C" {
#endif

/* /RegServer, /UnregServer, or serving the connector's classes as COM starts it. */
int localServerMain(int argc, char** argv);

/* The server's usual lifetime: each object it serves and each LockServer(TRUE)
 * holds it, and the last release ends it. */
void localServerHold(void);
void localServerRelease(void);

#ifdef __cplusplus
}
#endif

#endif
