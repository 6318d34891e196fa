// Built-in data of the domestic/foreign split. Root names are compared with the last two labels
// of a host, so every entry has exactly two labels.
#include "internal/routing/router.h"

namespace routing {

const std::vector<std::string>& DomesticRootNames() {
  static const std::vector<std::string> names = {
      // search, portals and news
      "baidu.com", "so.com", "sogou.com", "sina.cn", "sohu.com", "163.com", "ifeng.com",
      "toutiao.com", "xinhuanet.com", "people.cn",
      // messaging and social networks
      "qq.com", "wechat.com", "weibo.com", "zhihu.com", "douban.com", "xiaohongshu.com",
      "hupu.com",
      // video
      "youku.com", "iqiyi.com", "bilibili.com", "douyin.com", "kuaishou.com",
      // music and audio
      "kugou.com", "kuwo.cn", "ximalaya.com",
      // shopping and payment
      "taobao.com", "tmall.com", "jd.com", "pinduoduo.com", "alipay.com",
      // cloud and work
      "aliyun.com", "dingtalk.com", "feishu.cn",
      // food and local services
      "meituan.com", "dianping.com", "ele.me", "amap.com",
      // travel
      "ctrip.com", "qunar.com", "fliggy.com",
      // classifieds and property
      "58.com", "anjuke.com", "lianjia.com",
      // device makers
      "mi.com", "huawei.com", "vivo.com",
      // cars
      "dongchedi.com", "yiche.com",
      // finance
      "eastmoney.com", "xueqiu.com",
      // games
      "mihoyo.com", "4399.com",
      // online courses
      "icourse163.org",
  };
  return names;
}

const std::vector<std::string>& ForeignRootNames() {
  static const std::vector<std::string> names = {
      // search and mail
      "google.com", "gmail.com", "bing.com", "yahoo.com", "duckduckgo.com", "outlook.com",
      "proton.me",
      // social networks and messaging
      "facebook.com", "instagram.com", "twitter.com", "x.com", "whatsapp.com", "telegram.org",
      "t.me", "reddit.com", "linkedin.com", "pinterest.com", "signal.org", "messenger.com",
      // video and music streaming
      "youtube.com", "netflix.com", "spotify.com", "twitch.tv", "vimeo.com", "tiktok.com",
      "soundcloud.com", "hulu.com",
      // code hosting and developer sites
      "github.com", "githubusercontent.com", "gitlab.com", "stackoverflow.com", "npmjs.com",
      "docker.com",
      // team chat
      "slack.com", "discord.com", "zoom.us",
      // news
      "nytimes.com", "bbc.com", "cnn.com", "reuters.com", "theguardian.com", "wsj.com",
      // encyclopaedia
      "wikipedia.org",
      // online courses
      "coursera.org", "udemy.com", "edx.org", "khanacademy.org",
      // cloud hosting
      "amazonaws.com", "cloudflare.com", "digitalocean.com", "heroku.com",
      // marketplaces and payment
      "amazon.com", "ebay.com", "paypal.com", "stripe.com",
  };
  return names;
}

const std::vector<std::string>& DomesticNetworks() {
  static const std::vector<std::string> nets = [] {
    std::vector<std::string> out;
    for (int octet : {1,   14,  27,  36,  39,  42,  49,  58,  59,  60,  61,  101, 103, 106, 110,
                      111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125,
                      180, 182, 183, 202, 203, 210, 211, 218, 219, 220, 221, 222, 223}) {
      out.push_back(std::to_string(octet) + ".0.0.0/8");
    }
    return out;
  }();
  return nets;
}

}  // namespace routing
