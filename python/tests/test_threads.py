"""Several Python threads at once: on objects of their own and on shared ones, each call gets the result it gets alone."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np

import velkora
from conftest import HEIGHT, WIDTH, shifted_pair

THREADS = 4
ROUNDS = 3


def run_in_threads(work):
    with ThreadPoolExecutor(THREADS) as pool:
        return list(pool.map(work, range(THREADS)))


def test_depth_maps_of_their_own_and_a_shared_one(calibration):
    pairs = [shifted_pair(seed=seed) for seed in range(THREADS)]
    shared = velkora.DepthMap()
    shared.init_params(calibration, (WIDTH, HEIGHT))
    expected = [shared.point_cloud(shared.compute_disparity(shared.remap_left(l), shared.remap_right(r))) for l, r in pairs]

    def work(index):
        own = velkora.DepthMap()
        own.init_params(calibration, (WIDTH, HEIGHT))
        results = []
        for _ in range(ROUNDS):
            for d in (own, shared):
                left, right = d.remap_left(pairs[index][0]), d.remap_right(pairs[index][1])
                results.append(d.point_cloud(d.compute_disparity(left, right)))
        return results

    for index, results in enumerate(run_in_threads(work)):
        for cloud in results:
            np.testing.assert_array_equal(cloud, expected[index])


def test_a_shared_matcher_on_pairs_of_both_depths():
    matcher = velkora.StereoMatcher(WIDTH, HEIGHT)
    pairs = [shifted_pair(np.uint8 if seed % 2 else np.uint16, seed) for seed in range(THREADS)]
    expected = [velkora.StereoMatcher(WIDTH, HEIGHT).compute(*pair) for pair in pairs]

    def work(index):
        return [matcher.compute(*pairs[index]) for _ in range(ROUNDS)]

    for index, results in enumerate(run_in_threads(work)):
        for disparity in results:
            np.testing.assert_array_equal(disparity, expected[index])
