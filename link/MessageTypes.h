/*
 * Names the values of the type byte, the first byte of every message header. Each of the 76 values
 * appears once, all between 0 and 84, so a switch on the byte can take every name as its own case.
 */
#pragma once

#include <cstdint>

// Message type byte of the message header. The numbers are the server
// protocol's and also name the messages inside the client driver.

// Login, keep-alive and clock.
constexpr uint8_t MSG_LOGIN = 0;
constexpr uint8_t MSG_LOGIN_ACK = 1;
constexpr uint8_t MSG_CLIENT_READY = 9;
constexpr uint8_t MSG_PING = 10;
constexpr uint8_t MSG_PING_ANSWER = 11;
constexpr uint8_t MSG_TIME_REQUEST = 12;
// The answer to MSG_TIME_REQUEST (12) is 15, not 13, because 13 is MSG_CONTROL_TRANSFER.
constexpr uint8_t MSG_TIME_ANSWER = 15;
constexpr uint8_t MSG_SET_SERVER_DEBUG_LEVEL = 46;

// Server to client, handled by the protocol handler.
constexpr uint8_t MSG_UNBIND_ACK = 7;
// This is the answer to MSG_CONTROL_TRANSFER (13), listed here with the server's messages and one
// above its request.
constexpr uint8_t MSG_CONTROL_TRANSFER_ACK = 14;
constexpr uint8_t MSG_DEVICE_CHANGED = 16;
constexpr uint8_t MSG_SERVER_MESSAGE_KEY = 24;
constexpr uint8_t MSG_BIND_ACK = 39;
constexpr uint8_t MSG_SERVER_CONFIG_CHANGED = 41;
constexpr uint8_t MSG_SERVER_MESSAGE = 45;
constexpr uint8_t MSG_SET_PORT_POWER_ACK = 49;
constexpr uint8_t MSG_START_SERVER_ADMIN_ACK = 55;
constexpr uint8_t MSG_REMOTE_EXEC_RESPONSE = 57;
constexpr uint8_t MSG_LIST_REVERSE_CLIENTS_ACK = 65;
constexpr uint8_t MSG_USE_DEVICE_REQUEST = 67;
// This is one below its request MSG_ISO_TRANSFER_COMPACT (77), whereas most answers here are their
// request plus one. An answer's type therefore cannot be derived from its request's by adding one;
// each pair has to be named.
constexpr uint8_t MSG_ISO_TRANSFER_COMPACT_ACK = 76;
constexpr uint8_t MSG_SERVER_TEXT = 79;
constexpr uint8_t MSG_TIME_IN_USE_ACK = 82;

// Client to server requests.
constexpr uint8_t MSG_USE_DEVICE = 25;
constexpr uint8_t MSG_STOP_USING_DEVICE = 35;
constexpr uint8_t MSG_RENAME_SERVER = 40;
constexpr uint8_t MSG_SET_DEVICE_NICKNAME = 42;
constexpr uint8_t MSG_CUSTOM_EVENT = 47;
// This is answered by MSG_SET_PORT_POWER_ACK (49), listed with the server's messages. The pairs
// 54/55, 64/65 and 81/82 are split between the two groups in the same way.
constexpr uint8_t MSG_SET_PORT_POWER = 48;
constexpr uint8_t MSG_START_SERVER_ADMIN = 54;
constexpr uint8_t MSG_ENCRYPTED_REQUEST = 56;
constexpr uint8_t MSG_IGNORE_DEVICE = 61;
constexpr uint8_t MSG_ADD_REVERSE_CLIENT = 62;
constexpr uint8_t MSG_REMOVE_REVERSE_CLIENT = 63;
constexpr uint8_t MSG_LIST_REVERSE_CLIENTS = 64;
constexpr uint8_t MSG_DEVICE_PASSWORD = 66;
constexpr uint8_t MSG_ENCRYPTED_REQUEST_ALT = 69;
constexpr uint8_t MSG_TOGGLE_LUMENO = 75;
constexpr uint8_t MSG_DEVICE_QUERY = 78;
constexpr uint8_t MSG_DEVICE_TEXT = 80;
constexpr uint8_t MSG_GET_TIME_IN_USE = 81;
constexpr uint8_t MSG_CLAIM_PORT = 83;
constexpr uint8_t MSG_RELEASE_PORT = 84;

// USB transfer requests and their answers.
constexpr uint8_t MSG_CONTROL_TRANSFER = 13;
constexpr uint8_t MSG_BULK_INT_TRANSFER = 18;
constexpr uint8_t MSG_BULK_INT_TRANSFER_ACK = 19;
constexpr uint8_t MSG_CLEAR_HALT = 26;
constexpr uint8_t MSG_CLEAR_HALT_ACK = 27;
constexpr uint8_t MSG_CANCEL_ENDPOINT = 30;
constexpr uint8_t MSG_CANCEL_ENDPOINT_ACK = 31;
constexpr uint8_t MSG_ISO_TRANSFER = 36;
constexpr uint8_t MSG_ISO_TRANSFER_ACK = 37;
constexpr uint8_t MSG_ISO_TRANSFER_COMPACT = 77;

// Requests of kernel-side drivers of other platforms, forwarded unchanged,
// and their answers.
constexpr uint8_t MSG_DRIVER_REQ_20 = 20;
constexpr uint8_t MSG_DRIVER_ANS_21 = 21;
constexpr uint8_t MSG_DRIVER_REQ_22 = 22;
constexpr uint8_t MSG_DRIVER_ANS_23 = 23;
constexpr uint8_t MSG_DRIVER_REQ_28 = 28;
constexpr uint8_t MSG_DRIVER_ANS_29 = 29;
constexpr uint8_t MSG_DRIVER_ANS_32 = 32;
constexpr uint8_t MSG_DRIVER_REQ_33 = 33;
constexpr uint8_t MSG_DRIVER_ANS_34 = 34;
// This value is separate from MSG_CLEAR_HALT (26), so a switch on the type byte treats the two as
// different messages.
constexpr uint8_t MSG_CLEAR_HALT_V2 = 50;
constexpr uint8_t MSG_DRIVER_REQ_22_V2 = 51;
constexpr uint8_t MSG_DRIVER_REQ_59 = 59;
constexpr uint8_t MSG_DRIVER_ANS_60 = 60;
constexpr uint8_t MSG_DRIVER_REQ_70 = 70;
constexpr uint8_t MSG_DRIVER_ANS_71 = 71;
constexpr uint8_t MSG_DRIVER_REQ_72 = 72;
constexpr uint8_t MSG_DRIVER_ANS_73 = 73;
constexpr uint8_t MSG_DRIVER_REQ_74 = 74;

// Inside the client driver only, never on the wire.
constexpr uint8_t MSG_DRIVER_LOGIN_ACK = 4;
constexpr uint8_t MSG_DRIVER_STOP = 5;
constexpr uint8_t MSG_DRIVER_NOTICE_6 = 6;
constexpr uint8_t MSG_DRIVER_FORGET_CONNECTION = 38;
constexpr uint8_t MSG_DRIVER_NOTICE_53 = 53;
