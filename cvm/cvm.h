/* The device library's C API. Programs built against it must keep working with any
 * build of libcvm.so that has the same functions, constants and codes. */
#ifndef CVM_H
#define CVM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device types: the product identifier in register 60000. */
#define CVM_dtANY 0
#define CVM_dtM4 7
#define CVM_dtM5 8

/* Connection types. */
#define CVM_ctANY 0
#define CVM_ctUSB 1
#define CVM_ctTCP 2

/* Identifier meaning "the first device found". */
#define CVM_idANY "CVM_idANY"

/* Register data types of the single-register calls. */
#define CVM_UINT16 0
#define CVM_UINT32 1
#define CVM_INT32 2
#define CVM_FLOAT32 3

/* Size of the feedback request and reply buffer. */
#define CVM_FEEDBACK_BUFFER_SIZE 1536

/* Error codes; 0 is success. Codes below 1000 are warnings or device-side conditions the
 * callers know by number; codes in the 1200s are the library's own. */
#define CVM_NOERROR 0
#define CVM_STREAM_STARTED_WITH_WARNING 203
#define CVM_FLASH_READ_RESTART 2358

#define CVM_ERR_DEVICE_NOT_FOUND 1227
#define CVM_ERR_INVALID_HANDLE 1224
#define CVM_ERR_INVALID_ARGUMENT 1225
#define CVM_ERR_UNKNOWN_PARAMETER 1226
#define CVM_ERR_CONNECTION_LOST 1228
#define CVM_ERR_TIMEOUT 1229
#define CVM_ERR_REPLY_MALFORMED 1230
#define CVM_ERR_UNKNOWN_NAME 1231
#define CVM_ERR_NOT_SUPPORTED 1232
#define CVM_ERR_STREAM_NOT_RUNNING 1233
#define CVM_ERR_TOO_MANY_HANDLES 1234

/* Codes the device itself answers with (carried in its exception reply). */
#define CVM_ERR_FLASH_KEY_REFUSED 2300
#define CVM_ERR_ADDRESS_OUT_OF_RANGE 2301
#define CVM_ERR_ILLEGAL_FUNCTION 2302
#define CVM_ERR_ILLEGAL_FRAME 2303
#define CVM_ERR_DEVICE_BUSY 2304
#define CVM_ERR_READ_ONLY 2305
/* A standard Modbus exception the library has no code of its own for (codes 1, 2 and 6 read as
 * 2302, 2301 and 2304). */
#define CVM_ERR_DEVICE_EXCEPTION 2306

int32_t CVM_Open(int32_t deviceType, int32_t connectionType, const char* identifier, int32_t* handle);
int32_t CVM_OpenS(const char* deviceType, const char* connectionType, const char* identifier, int32_t* handle);
int32_t CVM_Close(int32_t handle);
int32_t CVM_ReadLibraryConfigS(const char* parameter, double* value);
int32_t CVM_MBFBComm(int32_t handle, uint8_t unitId, uint8_t* request, int32_t* errorAddress);
int32_t CVM_eReadAddress(int32_t handle, int32_t address, int32_t type, double* value);
int32_t CVM_eWriteAddress(int32_t handle, int32_t address, int32_t type, double value);
int32_t CVM_eReadName(int32_t handle, const char* name, double* value);
int32_t CVM_eWriteName(int32_t handle, const char* name, double value);
int32_t CVM_eReadNames(int32_t handle, int32_t count, const char** names, double* values, int32_t* errorAddress);
int32_t CVM_eStreamStart(int32_t handle, int32_t scansPerRead, int32_t count, const int32_t* addresses,
                         double* scanRate);
int32_t CVM_eStreamRead(int32_t handle, double* data, int32_t* deviceBacklog, int32_t* libraryBacklog);
int32_t CVM_eStreamStop(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
