"""Plain reference of the index builders, written step by step from their
rules with no shortcut: every distance is recomputed where the rules use it,
every sum is taken in its stated order in 32-bit floats. Slow; for small
inputs only. The oracle test compares the engine's builders with it.

Vectors are lists of numpy.float32. Metric codes: 1 L2, 2 IP, 3 cosine,
4 MIPS-L2, 0 undefined."""

import heapq
import math

import numpy as np

F = np.float32
U64 = (1 << 64) - 1
MAX_LEVEL = 48
DBL_MAX = 1.7976931348623157e308


def l2sq(a, b):
    n = min(len(a), len(b))
    s = [F(0)] * 4
    i = 0
    while i + 4 <= n:
        for j in range(4):
            d = F(a[i + j] - b[i + j])
            s[j] = F(s[j] + F(d * d))
        i += 4
    t = F(F(s[0] + s[1]) + F(s[2] + s[3]))
    for k in range(i, n):
        d = F(a[k] - b[k])
        t = F(t + F(d * d))
    return t


def dot(a, b):
    n = min(len(a), len(b))
    s = [F(0)] * 4
    i = 0
    while i + 4 <= n:
        for j in range(4):
            s[j] = F(s[j] + F(a[i + j] * b[i + j]))
        i += 4
    t = F(F(s[0] + s[1]) + F(s[2] + s[3]))
    for k in range(i, n):
        t = F(t + F(a[k] * b[k]))
    return t


def root_norm(a):
    return F(np.sqrt(dot(a, a)))


def score(a, b, metric):
    if metric == 1:
        return F(-l2sq(a, b))
    d = dot(a, b)
    if metric == 3:
        na, nb = root_norm(a), root_norm(b)
        return F(0) if na == 0 or nb == 0 else F(d / F(na * nb))
    return d


def vamana_dist(a, b, metric):
    if metric in (1, 4):
        return l2sq(a, b)
    na, nb = root_norm(a), root_norm(b)
    if na == 0 or nb == 0:
        return F(1)
    return F(F(1) - F(dot(a, b) / F(na * nb)))


def nan_last_key(value, pos):
    """Sort key: numbers ascending, NaN after them, ties by position."""
    return (1, 0.0, pos) if math.isnan(value) else (0, float(value), pos)


# ---- entry ids ----

def choose_entry_ids(ids, vecs, ref_len):
    v = [i for i in range(len(vecs)) if len(vecs[i]) == ref_len]
    if not v:
        return []
    k = min(len(v), max(8, math.ceil(math.sqrt(len(v)))))
    best, best_sum = None, None
    for i in v:
        s = F(0)
        for j in v:
            s = F(s + l2sq(vecs[j], vecs[i]))
        if best is None or s < best_sum:
            best, best_sum = i, s
    first = next(i for i in v if ids[i] == ids[best])
    chosen = [first]
    while len(chosen) < k:
        pick, pick_d = None, None
        for j in v:
            if j in chosen:
                continue
            d = math.inf
            for c in chosen:
                x = l2sq(vecs[j], vecs[c])
                if not math.isnan(x) and x < d:
                    d = x
            if pick is None or d > pick_d:
                pick, pick_d = j, d
        if pick is None:
            break
        chosen.append(pick)
    return [ids[c] for c in chosen]


# ---- HNSW ----

def node_levels(n, ml):
    out = []
    for i in range(n):
        z = ((i + 1) * 0x9E3779B97F4A7C15) & U64
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & U64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & U64
        z = z ^ (z >> 31)
        z = (z ^ (z << 13)) & U64
        z = z ^ (z >> 7)
        z = (z ^ (z << 17)) & U64
        u = max((z >> 11) * 2.0 ** -53, 1e-10)
        level = math.floor(-(math.log(u) * ml))
        out.append(0 if level <= 0 else min(level, MAX_LEVEL))
    return out


def search_layer(vecs, level_map, entry, q, ef, metric):
    n = len(vecs)
    s = score(q, vecs[entry], metric)
    visited = {entry}
    results = [(entry, s)]
    if level_map:
        # Max-heap by score, NaN lowest; the counter fixes the pop order of
        # equal scores (inputs here have none).
        heap = [((1, 0.0) if math.isnan(s) else (0, -float(s)), 0, entry)]
        counter = 1
        expanded = 0
        while heap:
            _, _, c = heapq.heappop(heap)
            if expanded == 4 * ef:
                break
            expanded += 1
            if c not in level_map:
                continue
            for nb in level_map[c]:
                if nb in visited or nb >= n:
                    continue
                visited.add(nb)
                x = score(q, vecs[nb], metric)
                results.append((nb, x))
                key = (1, 0.0) if math.isnan(x) else (0, -float(x))
                heapq.heappush(heap, (key, counter, nb))
                counter += 1
    order = sorted(range(len(results)),
                   key=lambda p: (1, 0.0, p) if math.isnan(results[p][1])
                   else (0, -float(results[p][1]), p))
    return [results[p][0] for p in order][:ef]


def select_heuristic(vecs, candidates, m):
    if len(candidates) <= m:
        return list(candidates)
    if m == 0:
        return []
    kept = []
    for examined, c in enumerate(candidates):
        if examined == 4 * m:
            break
        if any(l2sq(vecs[c], vecs[k]) < F(1e-4) for k in kept):
            continue
        kept.append(c)
        if len(kept) == m:
            break
    return kept


def build_hnsw(ids, vecs, m, metric, ref_len):
    n = len(vecs)
    if n == 0:
        return [], {}
    ml = 1.0 / max(math.log(m), 1e-10)
    levels = node_levels(n, ml)
    top = max(levels)
    maps = [dict() for _ in range(top + 1)]
    ef = max(m, 16)
    entry = 0
    for i in range(n):
        q, l = vecs[i], levels[i]
        cur = entry
        for lc in range(top, l, -1):
            s = score(q, vecs[cur], metric)
            if not maps[lc]:
                continue
            while True:
                if cur not in maps[lc]:
                    break
                moved = False
                for nb in maps[lc][cur]:
                    if nb < n:
                        x = score(q, vecs[nb], metric)
                        if x > s:
                            s, cur, moved = x, nb, True
                if not moved:
                    break
        for lc in range(l, -1, -1):
            w = search_layer(vecs, maps[lc], cur, q, ef, metric)
            mm = 2 * m if lc == 0 else m
            sel = select_heuristic(vecs, w, mm)
            maps[lc][i] = list(sel)
            for nb in sel:
                lst = maps[lc].setdefault(nb, [])
                if i not in lst:
                    lst.append(i)
                if len(lst) > mm:
                    pairs = [(c, vamana_dist(vecs[nb], vecs[c], metric)) for c in lst]
                    order = sorted(range(len(pairs)), key=lambda p: nan_last_key(pairs[p][1], p))
                    maps[lc][nb] = select_heuristic(vecs, [pairs[p][0] for p in order], mm)
            if w:
                cur = w[0]
        if l > levels[entry]:
            entry = i
    adj = {}
    for node in sorted(maps[0]):
        adj[ids[node]] = [ids[x] for x in maps[0][node]]
    return choose_entry_ids(ids, vecs, ref_len), adj


# ---- Vamana ----

def robust_prune(p, cands, vecs, r, maxc, saturate, alpha, metric):
    if not cands:
        return []
    count = min(max(maxc, 1), len(cands))
    factor = [0.0] * count
    out = []
    threshold = 1.0
    while alpha + 1e-6 >= threshold and math.isfinite(threshold):
        if len(out) >= r:
            break
        for k in range(count):
            if len(out) >= r:
                break
            if not factor[k] <= threshold:
                continue
            factor[k] = DBL_MAX
            s = cands[k][0]
            if s == p:
                continue
            out.append(s)
            for l in range(k + 1, count):
                if factor[l] <= alpha:
                    u = vamana_dist(vecs[s], vecs[cands[l][0]], metric)
                    if u <= 0:
                        factor[l] = DBL_MAX
                    else:
                        ratio = float(cands[l][1]) / float(u)
                        if ratio > factor[l]:
                            factor[l] = ratio
        threshold *= 1.2
    if alpha > 1.0 and saturate:
        for k in range(count):
            if len(out) >= r:
                break
            s = cands[k][0]
            if s != p and s not in out:
                out.append(s)
    return out


def build_vamana(ids, vecs, r, lsize, maxc, saturate, metric, alpha, ref_len):
    n = len(vecs)
    if n == 0:
        return [], {}
    v = [i for i in range(n) if len(vecs[i]) == ref_len]
    pool = max(lsize, r)
    maxc = 750 if maxc == 0 else maxc
    alpha = alpha if alpha > 0 else 1.2
    lists = {}
    for u in v:
        pairs = [(x, vamana_dist(vecs[u], vecs[x], metric)) for x in v if x != u]
        order = sorted(range(len(pairs)), key=lambda p: nan_last_key(pairs[p][1], p))
        cands = [pairs[p] for p in order][:pool]
        lists[u] = robust_prune(u, cands, vecs, r, maxc, saturate, alpha, metric)
    for u in v:
        for w in list(lists[u]):
            lst = lists[w]
            if u in lst:
                continue
            lst.append(u)
            if len(lst) > r:
                pairs = [(c, vamana_dist(vecs[w], vecs[c], metric)) for c in lst]
                order = sorted(range(len(pairs)), key=lambda p: nan_last_key(pairs[p][1], p))
                lists[w] = robust_prune(w, [pairs[p] for p in order], vecs, r, maxc, saturate,
                                        alpha, metric)
    adj = {}
    for u in v:
        adj[ids[u]] = [ids[x] for x in lists[u]]
    return choose_entry_ids(ids, vecs, ref_len), adj


# ---- IVF ----

def diverse_seeds(vecs, k, first=0):
    n = len(vecs)
    if n == 0 or k == 0:
        return []
    chosen = [first]
    while len(chosen) < min(n, k):
        pick, pick_d = None, None
        for j in range(n):
            if j in chosen:
                continue
            d = math.inf
            for c in chosen:
                x = l2sq(vecs[j], vecs[c])
                if not math.isnan(x) and x < d:
                    d = x
            if pick is None or d > pick_d:
                pick, pick_d = j, d
        chosen.append(pick)
    return [list(vecs[c]) for c in chosen]


def nearest(v, centroids):
    best, best_d = 0, l2sq(v, centroids[0])
    for c in range(1, len(centroids)):
        d = l2sq(v, centroids[c])
        if d < best_d:
            best, best_d = c, d
    return best


def train_ivf(vecs, n_list, n_iters, first=0):
    k = min(len(vecs), n_list)
    cents = diverse_seeds(vecs, k, first)
    for _ in range(n_iters if n_iters else 3):
        members = [[] for _ in cents]
        for j, v in enumerate(vecs):
            members[nearest(v, cents)].append(j)
        for c in range(len(cents)):
            if not members[c]:
                continue
            s = [F(0)] * len(cents[c])
            for j in members[c]:
                for d in range(min(len(vecs[j]), len(s))):
                    s[d] = F(s[d] + vecs[j][d])
            cnt = F(len(members[c]))
            cents[c] = [F(x / cnt) for x in s]
    return cents


def ivf_postings(ids, vecs, cents):
    out = [[] for _ in cents]
    for i, v in enumerate(vecs):
        if len(v) != len(cents[0]):
            continue
        out[0 if len(cents) == 1 else nearest(v, cents)].append(ids[i])
    return out
