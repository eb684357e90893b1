// The subgroup operations the disparity walks use. Compiled with
// EMULATED_LANES = N, they run on a workgroup of N invocations through
// shared memory instead, whatever the device's subgroup size: a check of
// the shaders at a width the test devices do not run (32, as NVIDIA's).

#ifdef EMULATED_LANES

shared uint exchange[EMULATED_LANES];

uint lane_index() { return gl_LocalInvocationID.x; }

uint lanes_shuffle(uint value, uint source) {
  barrier();
  exchange[gl_LocalInvocationID.x] = value;
  barrier();
  return exchange[source];
}

// As subgroupShuffleUp and subgroupShuffleDown where the source lane
// exists; elsewhere the lane's own value (the callers replace it).
uint lanes_shuffle_up(uint value, uint delta) {
  const uint lane = gl_LocalInvocationID.x;
  return lanes_shuffle(value, lane >= delta ? lane - delta : lane);
}

uint lanes_shuffle_down(uint value, uint delta) {
  const uint lane = gl_LocalInvocationID.x;
  return lanes_shuffle(value, lane + delta < uint(EMULATED_LANES) ? lane + delta : lane);
}

uint lanes_min(uint value) {
  const uint lane = gl_LocalInvocationID.x;
  barrier();
  exchange[lane] = value;
  barrier();
  for (uint step = uint(EMULATED_LANES) / 2u; step > 0u; step >>= 1) {
    if (lane < step) exchange[lane] = min(exchange[lane], exchange[lane + step]);
    barrier();
  }
  return exchange[0];
}

// A workgroup is the emulated subgroup.
bool one_subgroup() { return true; }

#else

uint lane_index() { return gl_SubgroupInvocationID; }
uint lanes_shuffle(uint value, uint source) { return subgroupShuffle(value, source); }
uint lanes_shuffle_up(uint value, uint delta) { return subgroupShuffleUp(value, delta); }
uint lanes_shuffle_down(uint value, uint delta) { return subgroupShuffleDown(value, delta); }
uint lanes_min(uint value) { return subgroupMin(value); }
bool one_subgroup() { return gl_NumSubgroups == 1u; }

#endif
