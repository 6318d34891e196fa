// Command kcppeer is the far end of the proxy core's KCP transport in tests and benchmarks, built
// on the Go KCP library that servers run, so that the C++ side is judged by an independent
// implementation of the wire format.
//
// Modes (first argument):
//
//	front    KCP listener bridging each session to a TCP back end (the tunnel test server)
//	sink     KCP listener serving upload/download requests (nothing behind it)
//	relay    lossy UDP relay between KCP clients and a KCP server
//	client   the library's own client, driving a sink (benchmark)
//	vectors  Reed-Solomon 10+3 known-answer vectors as JSON
//
// Every mode that listens prints {"event":"listening","port":N} first; later lines are JSON
// events. Listeners end when standard input closes or on SIGTERM.
package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"os/signal"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"github.com/klauspost/reedsolomon"
	kcp "github.com/xtaci/kcp-go"
)

const (
	dataShards   = 10
	parityShards = 3
	mtu          = 1350
)

var outMu sync.Mutex

func emit(event string, fields map[string]interface{}) {
	if fields == nil {
		fields = map[string]interface{}{}
	}
	fields["event"] = event
	b, _ := json.Marshal(fields)
	outMu.Lock()
	os.Stdout.Write(append(b, '\n'))
	outMu.Unlock()
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "kcppeer: "+format+"\n", args...)
	os.Exit(2)
}

// tune applies the session settings both ends use: 1,024-packet windows, no-delay (1, 10 ms,
// 2 duplicate acknowledgements, no congestion window), stream mode, MTU 1,350.
func tune(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWindowSize(1024, 1024)
	s.SetNoDelay(1, 10, 2, 1)
	s.SetMtu(mtu)
}

func counters() map[string]interface{} {
	c := kcp.DefaultSnmp.Copy()
	return map[string]interface{}{
		"fec_recovered": c.FECRecovered, "fec_errors": c.FECErrs, "fec_parity": c.FECParityShards,
		"retrans": c.RetransSegs, "fast_retrans": c.FastRetransSegs, "early_retrans": c.EarlyRetransSegs,
		"lost": c.LostSegs, "repeat": c.RepeatSegs, "in_errors": c.KCPInErrors,
	}
}

func waitForStop() {
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		io.Copy(io.Discard, os.Stdin)
		sig <- syscall.SIGTERM
	}()
	<-sig
}

// ---------------------------------------------------------------------------------------------
// Listening side: a packet connection that watches each client address.

// peerState is what the watching packet connection knows of one client address: when it last
// sent, the highest sequence number this side has pushed to it and the client's cumulative
// acknowledgement, so that "everything sent is acknowledged" can be told from outside the library.
type peerState struct {
	lastIn   time.Time
	sentNxt  uint32
	pushed   bool
	una      uint32
	lastPush time.Time
	closed   bool
}

type watchConn struct {
	*net.UDPConn
	mu    sync.Mutex
	peers map[string]*peerState
}

func newWatchConn(c *net.UDPConn) *watchConn {
	return &watchConn{UDPConn: c, peers: map[string]*peerState{}}
}

func (w *watchConn) state(addr string) *peerState {
	p := w.peers[addr]
	if p == nil {
		p = &peerState{}
		w.peers[addr] = p
	}
	return p
}

// segments calls f for each KCP segment of a data shard.
func segments(b []byte, f func(cmd byte, sn, una uint32)) {
	if len(b) < 8 || binary.LittleEndian.Uint16(b[4:]) != 0xf1 {
		return
	}
	b = b[8:]
	for len(b) >= 24 {
		cmd := b[4]
		sn := binary.LittleEndian.Uint32(b[12:])
		una := binary.LittleEndian.Uint32(b[16:])
		n := binary.LittleEndian.Uint32(b[20:])
		f(cmd, sn, una)
		if uint32(len(b)-24) < n {
			return
		}
		b = b[24+n:]
	}
}

// ReadFrom drops datagrams from the address of a session this side has closed, so that they do
// not open a new one.
func (w *watchConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, addr, err := w.UDPConn.ReadFrom(b)
		if err != nil {
			return n, addr, err
		}
		w.mu.Lock()
		p := w.state(addr.String())
		closed := p.closed
		if !closed {
			p.lastIn = time.Now()
			segments(b[:n], func(cmd byte, sn, una uint32) {
				if int32(una-p.una) > 0 {
					p.una = una
				}
			})
		}
		w.mu.Unlock()
		if !closed {
			return n, addr, nil
		}
	}
}

func (w *watchConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	w.mu.Lock()
	p := w.state(addr.String())
	segments(b, func(cmd byte, sn, una uint32) {
		if cmd == 81 && (!p.pushed || int32(sn+1-p.sentNxt) > 0) {
			p.sentNxt = sn + 1
			p.pushed = true
			p.lastPush = time.Now()
		}
	})
	w.mu.Unlock()
	return w.UDPConn.WriteTo(b, addr)
}

func (w *watchConn) idleFor(addr string) time.Duration {
	w.mu.Lock()
	defer w.mu.Unlock()
	return time.Since(w.state(addr).lastIn)
}

// drained: everything pushed to addr is acknowledged and nothing new was pushed for a while
// (a segment still queued behind the window would have been pushed by now).
func (w *watchConn) drained(addr string) bool {
	w.mu.Lock()
	defer w.mu.Unlock()
	p := w.state(addr)
	return (!p.pushed || int32(p.una-p.sentNxt) >= 0) && time.Since(p.lastPush) > 200*time.Millisecond
}

func (w *watchConn) markClosed(addr string) {
	w.mu.Lock()
	w.state(addr).closed = true
	w.mu.Unlock()
}

// listen opens the KCP listener on 127.0.0.1 and hands each tuned session to serve.
func listen(port int, serve func(id int, s *kcp.UDPSession, w *watchConn)) {
	uc, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port})
	if err != nil {
		fail("listen: %v", err)
	}
	w := newWatchConn(uc)
	l, err := kcp.ServeConn(nil, dataShards, parityShards, w)
	if err != nil {
		fail("serve: %v", err)
	}
	emit("listening", map[string]interface{}{"port": uc.LocalAddr().(*net.UDPAddr).Port, "host": "127.0.0.1"})
	go func() {
		for id := 1; ; id++ {
			s, err := l.AcceptKCP()
			if err != nil {
				return
			}
			tune(s)
			go serve(id, s, w)
		}
	}()
}

// closeWhenDone closes s once the client has been silent for idle or done is closed, after this
// side's sends are acknowledged (bounded by another idle period when the client is gone).
func closeWhenDone(id int, s *kcp.UDPSession, w *watchConn, idle time.Duration, done <-chan struct{}, extra map[string]interface{}) {
	addr := s.RemoteAddr().String()
	reason := "idle"
	tick := time.NewTicker(20 * time.Millisecond)
	defer tick.Stop()
wait:
	for {
		select {
		case <-done:
			reason = "backend"
			break wait
		case <-tick.C:
			if w.idleFor(addr) > idle {
				break wait
			}
		}
	}
	for start := time.Now(); !w.drained(addr) && time.Since(start) < idle; {
		time.Sleep(20 * time.Millisecond)
	}
	w.markClosed(addr)
	s.Close()
	fields := counters()
	fields["session"] = id
	fields["reason"] = reason
	for k, v := range extra {
		fields[k] = v
	}
	emit("kcp_closed", fields)
}

func runFront(args []string) {
	fs := flag.NewFlagSet("front", flag.ExitOnError)
	backend := fs.String("backend", "", "TCP address of the tunnel test server (127.0.0.1:port)")
	port := fs.Int("port", 0, "UDP port")
	idle := fs.Duration("idle", 5*time.Second, "close a session whose client sent nothing for this long")
	fs.Parse(args)
	if *backend == "" {
		fail("front: --backend is required")
	}
	listen(*port, func(id int, s *kcp.UDPSession, w *watchConn) {
		emit("kcp_session", map[string]interface{}{"session": id, "remote": s.RemoteAddr().String()})
		done := make(chan struct{})
		tc, err := net.Dial("tcp", *backend)
		if err != nil {
			close(done)
			closeWhenDone(id, s, w, *idle, done, map[string]interface{}{"error": err.Error()})
			return
		}
		// The back end has ended both directions once its stream has ended and a write to it
		// has failed (it no longer reads); a half-close alone only ends this side's sending.
		upDone := make(chan struct{})
		downDone := make(chan struct{})
		go func() {
			io.Copy(tc, s)
			close(upDone)
		}()
		go func() {
			io.Copy(s, tc)
			close(downDone)
		}()
		go func() {
			<-downDone
			<-upDone
			close(done)
		}()
		closeWhenDone(id, s, w, *idle, done, nil)
		tc.Close()
	})
	waitForStop()
}

// ---------------------------------------------------------------------------------------------
// sink: a session opens with one request of 9 bytes, 'U' or 'D' and a u64 count (little-endian).
// 'U': receive count bytes, report them, answer 'K'. 'D': send count bytes.

func pattern(seed int64) func([]byte) {
	r := rand.New(rand.NewSource(seed))
	return func(b []byte) { r.Read(b) }
}

func runSink(args []string) {
	fs := flag.NewFlagSet("sink", flag.ExitOnError)
	port := fs.Int("port", 0, "UDP port")
	idle := fs.Duration("idle", 3*time.Second, "report and close a session whose client sent nothing for this long")
	fs.Parse(args)
	listen(*port, func(id int, s *kcp.UDPSession, w *watchConn) {
		done := make(chan struct{})
		var got uint64
		h := sha256.New()
		var hmu sync.Mutex
		report := map[string]interface{}{"session": id}
		go func() {
			defer close(done)
			req := make([]byte, 9)
			if _, err := io.ReadFull(s, req); err != nil {
				return
			}
			n := binary.LittleEndian.Uint64(req[1:])
			buf := make([]byte, 256<<10)
			switch req[0] {
			case 'U':
				report["op"] = "upload"
				for got < n {
					want := uint64(len(buf))
					if n-got < want {
						want = n - got
					}
					k, err := s.Read(buf[:want])
					hmu.Lock()
					h.Write(buf[:k])
					got += uint64(k)
					hmu.Unlock()
					if err != nil {
						return
					}
				}
				s.Write([]byte{'K'})
			case 'D':
				report["op"] = "download"
				fill := pattern(int64(n))
				for got < n {
					chunk := buf
					if n-got < uint64(len(chunk)) {
						chunk = chunk[:n-got]
					}
					fill(chunk)
					if _, err := s.Write(chunk); err != nil {
						return
					}
					hmu.Lock()
					h.Write(chunk)
					got += uint64(len(chunk))
					hmu.Unlock()
				}
			default:
				report["error"] = "bad request"
			}
		}()
		// The session ends when the client goes quiet: KCP has no end of stream.
		never := make(chan struct{})
		closeWhenDone(id, s, w, *idle, never, nil)
		<-done
		hmu.Lock()
		report["bytes"] = got
		report["sha256"] = hex.EncodeToString(h.Sum(nil))
		hmu.Unlock()
		for k, v := range counters() {
			report[k] = v
		}
		emit("sink", report)
	})
	waitForStop()
}

// ---------------------------------------------------------------------------------------------
// relay

type direction struct {
	drop, reorder, dup float64
	dropShard          int // data shard index dropped from every group, -1 for none
	rnd                *rand.Rand
	held               []byte
	mu                 sync.Mutex
	dropped            uint64
}

// pass decides the fate of one datagram and returns what to send now, in order.
func (d *direction) pass(b []byte) [][]byte {
	d.mu.Lock()
	defer d.mu.Unlock()
	if d.dropShard >= 0 && len(b) >= 6 && binary.LittleEndian.Uint16(b[4:]) == 0xf1 &&
		int(binary.LittleEndian.Uint32(b)%(dataShards+parityShards)) == d.dropShard {
		d.dropped++
		return nil
	}
	if d.drop > 0 && d.rnd.Float64() < d.drop {
		d.dropped++
		return nil
	}
	pkt := append([]byte(nil), b...)
	var out [][]byte
	if d.reorder > 0 && d.held == nil && d.rnd.Float64() < d.reorder {
		d.held = pkt // goes out after the next one
		return nil
	}
	out = append(out, pkt)
	if d.dup > 0 && d.rnd.Float64() < d.dup {
		out = append(out, pkt)
	}
	if d.held != nil {
		out = append(out, d.held)
		d.held = nil
	}
	return out
}

func runRelay(args []string) {
	fs := flag.NewFlagSet("relay", flag.ExitOnError)
	port := fs.Int("port", 0, "UDP port to listen on")
	target := fs.String("target", "", "UDP address of the KCP server (127.0.0.1:port)")
	seed := fs.Int64("seed", 1, "random seed")
	var up, down direction
	fs.Float64Var(&up.drop, "drop-up", 0, "drop rate client -> server")
	fs.Float64Var(&down.drop, "drop-down", 0, "drop rate server -> client")
	fs.Float64Var(&up.reorder, "reorder-up", 0, "reorder rate client -> server")
	fs.Float64Var(&down.reorder, "reorder-down", 0, "reorder rate server -> client")
	fs.Float64Var(&up.dup, "dup-up", 0, "duplicate rate client -> server")
	fs.Float64Var(&down.dup, "dup-down", 0, "duplicate rate server -> client")
	fs.IntVar(&up.dropShard, "drop-shard-up", -1, "drop this data shard of every group, client -> server")
	fs.IntVar(&down.dropShard, "drop-shard-down", -1, "drop this data shard of every group, server -> client")
	fs.Parse(args)
	taddr, err := net.ResolveUDPAddr("udp4", *target)
	if err != nil || !taddr.IP.IsLoopback() {
		fail("relay: --target must be a loopback address")
	}
	up.rnd = rand.New(rand.NewSource(*seed))
	down.rnd = rand.New(rand.NewSource(*seed + 1))
	lc, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: *port})
	if err != nil {
		fail("relay: %v", err)
	}
	emit("listening", map[string]interface{}{"port": lc.LocalAddr().(*net.UDPAddr).Port, "host": "127.0.0.1"})
	var mu sync.Mutex
	upstream := map[string]*net.UDPConn{}
	var clients int64
	go func() {
		buf := make([]byte, 2048)
		for {
			n, from, err := lc.ReadFromUDP(buf)
			if err != nil {
				return
			}
			key := from.String()
			mu.Lock()
			uc := upstream[key]
			if uc == nil {
				uc, err = net.DialUDP("udp4", nil, taddr)
				if err != nil {
					mu.Unlock()
					continue
				}
				upstream[key] = uc
				atomic.AddInt64(&clients, 1)
				go func(uc *net.UDPConn, client *net.UDPAddr) {
					b := make([]byte, 2048)
					for {
						k, err := uc.Read(b)
						if err != nil {
							if ne, ok := err.(*net.OpError); ok && ne.Temporary() {
								continue
							}
							if isRefused(err) {
								continue
							}
							return
						}
						for _, p := range down.pass(b[:k]) {
							lc.WriteToUDP(p, client)
						}
					}
				}(uc, from)
			}
			mu.Unlock()
			for _, p := range up.pass(buf[:n]) {
				uc.Write(p)
			}
		}
	}()
	waitForStop()
	emit("relay_counters", map[string]interface{}{"dropped_up": up.dropped, "dropped_down": down.dropped,
		"clients": atomic.LoadInt64(&clients)})
}

func isRefused(err error) bool {
	if ne, ok := err.(*net.OpError); ok {
		if se, ok := ne.Err.(*os.SyscallError); ok {
			return se.Err == syscall.ECONNREFUSED
		}
	}
	return false
}

// ---------------------------------------------------------------------------------------------
// client (benchmark): one upload or download against a sink; prints the elapsed time.

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	server := fs.String("server", "", "UDP address of the sink")
	upload := fs.Uint64("upload", 0, "bytes to upload")
	download := fs.Uint64("download", 0, "bytes to download")
	fs.Parse(args)
	s, err := kcp.DialWithOptions(*server, nil, dataShards, parityShards)
	if err != nil {
		fail("dial: %v", err)
	}
	tune(s)
	req := make([]byte, 9)
	n := *upload
	req[0] = 'U'
	if *download > 0 {
		n = *download
		req[0] = 'D'
	}
	binary.LittleEndian.PutUint64(req[1:], n)
	start := time.Now()
	if _, err := s.Write(req); err != nil {
		fail("write: %v", err)
	}
	buf := make([]byte, 256<<10)
	if req[0] == 'U' {
		for sent := uint64(0); sent < n; {
			chunk := buf
			if n-sent < uint64(len(chunk)) {
				chunk = chunk[:n-sent]
			}
			if _, err := s.Write(chunk); err != nil {
				fail("write: %v", err)
			}
			sent += uint64(len(chunk))
		}
		if _, err := io.ReadFull(s, buf[:1]); err != nil || buf[0] != 'K' {
			fail("no acknowledgement: %v", err)
		}
	} else {
		for got := uint64(0); got < n; {
			k, err := s.Read(buf)
			if err != nil {
				fail("read: %v", err)
			}
			got += uint64(k)
		}
	}
	secs := time.Since(start).Seconds()
	s.Close()
	emit("done", map[string]interface{}{"bytes": n, "seconds": secs})
}

// ---------------------------------------------------------------------------------------------
// vectors: parity of seeded random shards and reconstructions after erasures, from the library.

func runVectors(args []string) {
	enc, err := reedsolomon.New(dataShards, parityShards)
	if err != nil {
		fail("reedsolomon: %v", err)
	}
	r := rand.New(rand.NewSource(18))
	erasures := [][]int{{0}, {9}, {0, 1, 2}, {4, 10}, {3, 7, 11}, {5, 6, 12}, {10, 11, 12}, {2, 8, 9}}
	var cases []map[string]interface{}
	for _, size := range []int{1, 7, 64, 1318, 1342} {
		shards := make([][]byte, dataShards+parityShards)
		for i := range shards {
			shards[i] = make([]byte, size)
			if i < dataShards {
				r.Read(shards[i])
			}
		}
		if err := enc.Encode(shards); err != nil {
			fail("encode: %v", err)
		}
		hexes := func(ss [][]byte) []string {
			var out []string
			for _, s := range ss {
				out = append(out, hex.EncodeToString(s))
			}
			return out
		}
		var recon [][]int
		for _, e := range erasures {
			work := make([][]byte, len(shards))
			for i := range shards {
				work[i] = append([]byte(nil), shards[i]...)
			}
			for _, i := range e {
				work[i] = nil
			}
			if err := enc.ReconstructData(work); err != nil {
				fail("reconstruct: %v", err)
			}
			for i := 0; i < dataShards; i++ {
				if string(work[i]) != string(shards[i]) {
					fail("reconstruct: shard %d differs", i)
				}
			}
			recon = append(recon, e)
		}
		cases = append(cases, map[string]interface{}{
			"size": size, "data": hexes(shards[:dataShards]), "parity": hexes(shards[dataShards:]),
			"erasures": recon,
		})
	}
	// One case per line; each erasure set was reconstructed by the library to the original data.
	w := bufio.NewWriter(os.Stdout)
	for _, c := range cases {
		b, _ := json.Marshal(c)
		w.Write(append(b, '\n'))
	}
	w.Flush()
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: kcppeer front|sink|relay|client|vectors [flags]")
	}
	modes := map[string]func([]string){"front": runFront, "sink": runSink, "relay": runRelay,
		"client": runClient, "vectors": runVectors}
	run, ok := modes[os.Args[1]]
	if !ok {
		fail("unknown mode %q", os.Args[1])
	}
	run(os.Args[2:])
}
