#pragma once
// The hashing, MAC, random and comparison primitives in one include.

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
