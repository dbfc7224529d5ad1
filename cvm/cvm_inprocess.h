/* Test-only extension of the device library: devices that live in the calling process.
 * The module never calls these; tests and the in-process emulator do. */
#ifndef CVM_INPROCESS_H
#define CVM_INPROCESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Carries one whole request frame (MBAP header included) to the device and writes its reply
 * frame into reply (capacity bytes). Returns the reply's length; 0 when the device does not
 * answer (the library times out); -1 when the device dropped the connection. It may block,
 * for instance until a stream read is ready on the device's clock. */
typedef int32_t (*CVM_ExchangeFunction)(void* user, const uint8_t* request, int32_t length, uint8_t* reply,
                                        int32_t capacity);

/* Plugs a device in. connectionType CVM_ctUSB: identifier is its bus name, and in-process
 * devices come before the socket bus, in name order, for CVM_idANY. CVM_ctTCP: identifier is
 * the dotted address it answers on. Returns 0, or CVM_ERR_INVALID_ARGUMENT. */
int32_t CVM_PlugInProcess(int32_t connectionType, const char* identifier, CVM_ExchangeFunction exchange, void* user);

/* Unplugs it: open handles on it answer CVM_ERR_CONNECTION_LOST from then on. */
int32_t CVM_UnplugInProcess(int32_t connectionType, const char* identifier);

#ifdef __cplusplus
}
#endif

#endif
