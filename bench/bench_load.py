"""Time of loading a saved model from Python, through bytes, JSON and pickle.

Models: `fit` gaussian and poisson with a cr smooth of k = 10 (a typical small
model), `fit_additive` poisson with three cr terms (k = 10) and a tp surface
(k = 20), and `fit_additive` gaussian with 19 cr terms (k = 10) and a tp
surface (k = 30), p about 200, whose load time is mostly its p x p covariance.
The data are drawn from a fixed seed, so two builds load models of the same
shape.  Each row is the best, over the repeats, of the mean time of a batch of
loads, in microseconds.

    python bench/bench_load.py [--repeats R]
"""

import argparse
import pickle
import timeit

import numpy as np

import quarn


def models():
    rng = np.random.default_rng(7)
    n = 2000
    x = rng.uniform(0.0, 10.0, size=(n, 21))
    f = np.sin(x[:, 0]) + 0.3 * np.cos(x[:, 1]) + 0.05 * x[:, 2] * x[:, 3]
    y = f + rng.normal(0.0, 0.5, n)
    counts = rng.poisson(np.exp(0.3 * f + 1.0)).astype(float)
    small_terms = [(0, "cr", 10), (1, "cr", 10), (2, "cr", 10), ((3, 4), "tp", 20)]
    big_terms = [(j, "cr", 10) for j in range(19)] + [((19, 20), "tp", 30)]
    return {
        "gaussian cr k=10": quarn.fit("gaussian", x, y, k=10),
        "poisson cr k=10": quarn.fit("poisson", x, counts, k=10),
        "poisson 3 cr + tp": quarn.fit_additive("poisson", x, counts, small_terms),
        "gaussian p~200": quarn.fit_additive("gaussian", x, y, big_terms),
    }


def best_us(fn, repeats):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeats, number=number)) / number * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args()
    load = quarn.FittedGam.deserialize
    load_json = quarn.FittedGam.deserialize_json
    print(f"{'model':<20} {'p':>4} {'bytes':>8} {'bytes us':>9} {'json us':>9} {'pickle us':>9}")
    for name, m in models().items():
        blob = m.serialize()
        text = m.serialize_json()
        pick = pickle.dumps(m)
        t_bytes = best_us(lambda: load(blob), args.repeats)
        t_json = best_us(lambda: load_json(text), args.repeats)
        t_pickle = best_us(lambda: pickle.loads(pick), args.repeats)
        print(f"{name:<20} {len(m.beta):>4} {len(blob):>8} {t_bytes:>9.2f} {t_json:>9.2f} {t_pickle:>9.2f}")


if __name__ == "__main__":
    main()
