#pragma once
struct F {};
